/*
 * Sends log messages to standard error through one shared spdlog logger. write() drops a message
 * below the current level, passes the rest through escape_text() and then mask_credentials(), and
 * hands the result to the logger. Masking thus works on escaped text, and its scanners also read
 * through the backslashes of JSON quoted in a message. print_exception() takes the same two steps
 * but writes to stderr itself, whatever the level.
 */
#include <cxxabi.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <vanta/kel/log.hpp>
#include <vanta/kel/utf8.hpp>

namespace vanta::kel::log {

namespace {

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warning:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::err;
}

// The level's name in capitals, as operators grep for it.
class LevelName : public spdlog::custom_flag_formatter {
public:
    // Trace shares the name DEBUG, and what lies above err is CRITICAL.
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            default:
                name = "CRITICAL";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones a formatter with its custom flags; this one has no state to carry over.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelName>();
    }
};

void append_escape(std::string& out, char kind, unsigned value, int digits) {
    static const char* hex = "0123456789abcdef";
    out += '\\';
    out += kind;
    // Highest digit first: kind 'x', value 0x1b and 2 digits shift by 4 and then 0, giving \x1b.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether t[i] is a backslash run (the escapes of a JSON text, maybe JSON in JSON) before
// one of `ends`; the first character after the run in `*after`.
bool escaped_before(std::string_view t, std::size_t i, std::string_view ends, std::size_t* after) {
    std::size_t j = i;
    while (j < t.size() && t[j] == '\\') ++j;
    *after = j;
    // `*after` is set even when the answer is false, so callers can jump over the run. An end
    // without a backslash does not count here; callers test for that themselves.
    return j > i && j < t.size() && ends.find(t[j]) != std::string_view::npos;
}

// The end of a URI's authority that begins at `start`: "/", "?", "#", a blank, a double
// quote, or an escaped "/" or double quote.
std::size_t authority_end(std::string_view t, std::size_t start) {
    for (std::size_t i = start; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '/' || c == '?' || c == '#' || c == '"' || is_blank(c)) return i;
        std::size_t after = i;
        if (escaped_before(t, i, "/\"", &after)) return i;
        // Backslashes before another character belong to the authority. The loop's own ++i then
        // lands on the first character after the run, so a long run is scanned once.
        if (after > i) i = after - 1;
    }
    return t.size();
}

// The end of a query value that begins at `start`: "&", "#", a blank, a double quote or
// an escaped double quote.
std::size_t value_end(std::string_view t, std::size_t start) {
    // Unlike in an authority, "/" and "?" are part of the value and do not end it.
    for (std::size_t i = start; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '&' || c == '#' || c == '"' || is_blank(c)) return i;
        std::size_t after = i;
        if (escaped_before(t, i, "\"", &after)) return i;
        if (after > i) i = after - 1;
    }
    return t.size();
}

// Where the authority begins when t[colon] is the ":" of "://", its slashes maybe escaped.
std::size_t authority_start(std::string_view t, std::size_t colon) {
    // Accepts both "://" and ":\/\/". Gives npos unless two slashes follow, and may give t.size()
    // when the text ends right after them.
    std::size_t j = colon + 1;
    for (int slash = 0; slash < 2; ++slash) {
        while (j < t.size() && t[j] == '\\') ++j;
        if (j >= t.size() || t[j] != '/') return std::string_view::npos;
        ++j;
    }
    return j;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Only `a` is folded, so `b` must be in lower case already, as the names in SECRET_PARAMETERS
    // are.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

constexpr std::string_view SECRET_PARAMETERS[] = {"passphrase", "password", "pass"};

// The length of the secret parameter name (with its "=") that stands at t[i] at the start
// of the text, after a blank or after a query separator, or 0.
std::size_t secret_parameter_at(std::string_view t, std::size_t i) {
    // The name must start at a boundary, so "compass=1" does not match at its "pass".
    if (i > 0 && t[i - 1] != '?' && t[i - 1] != '&' && t[i - 1] != ';' && !is_blank(t[i - 1]))
        return 0;
    for (std::string_view name : SECRET_PARAMETERS) {
        const std::size_t n = name.size();
        if (i + n < t.size() && t[i + n] == '=' && equal_ignoring_case(t.substr(i, n), name))
            return n + 1;
    }
    return 0;
}

std::shared_ptr<spdlog::logger> make_root() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("root", sink);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag is added before the pattern is set, since set_pattern() compiles the pattern with
    // the flags known by then. A line reads WARNING:root:text.
    formatter->add_flag<LevelName>('*').set_pattern("%*:%n:%v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::warn);
    // Flushes after each logged message, so the last lines are out even if the program then dies.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> root() {
    // Built on the first call; the language makes that initialization happen once even when
    // threads race for it.
    static std::shared_ptr<spdlog::logger> logger = make_root();
    return logger;
}

void set_level(Level l) {
    root()->set_level(to_spd(l));
}

// The way back from to_spd(). Levels above err, including off, are reported as Error.
Level level() {
    switch (root()->level()) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::warn:
            return Level::Warning;
        default:
            return Level::Error;
    }
}

bool enabled(Level l) {
    return root()->should_log(to_spd(l));
}

std::string escape_text(std::string_view text) {
    // Counts the leading printable ASCII; a text made of nothing else is returned without the loop
    // below. Backslashes pass unchanged, so JSON in a message keeps its escapes.
    std::size_t plain = 0;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7f) ++plain;
    if (plain == text.size()) return std::string(text);

    std::string out(text.substr(0, plain));
    out.reserve(text.size() + 16);
    for (std::size_t i = plain; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x80) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else
                append_escape(out, 'x', c, 2);
            ++i;
        } else if (const Utf8Step step = utf8_step(text, i); step.length == 0) {
            // A byte that starts no valid sequence is shown alone, as in \xff, and decoding
            // resumes at the next byte.
            append_escape(out, 'x', c, 2);
            ++i;
        } else {
            const char32_t cp = step.code_point;
            if (cp <= 0x9f || cp == 0x2028 || cp == 0x2029)
                append_escape(out, 'u', static_cast<unsigned>(cp), 4);
            else
                out.append(text.substr(i, step.length));
            i += step.length;
        }
    }
    return out;
}

std::string mask_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // text before this is in `out`
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ':') {
            const std::size_t start = authority_start(text, i);
            if (start == std::string_view::npos) continue;
            const std::size_t end = authority_end(text, start);
            // The last "@" counts, so a password that contains one is covered whole.
            const std::size_t at = text.substr(start, end - start).rfind('@');
            if (at != std::string_view::npos) {
                out.append(text.substr(copied, start - copied));
                out += "***";
                copied = start + at;
            }
            // Goes on right behind the authority, so the ":" before a password or port is not
            // looked at again. `end` lies beyond i, so the loop moves forward.
            i = end - 1;
        } else if (const std::size_t name = secret_parameter_at(text, i); name != 0) {
            const std::size_t value = i + name;
            const std::size_t end = value_end(text, value);
            out.append(text.substr(copied, value - copied));
            out += "***";
            copied = end;
            i = end - 1;
        }
    }
    out.append(text.substr(copied));
    return out;
}

void write(Level l, std::string_view message) {
    auto logger = root();
    const auto level = to_spd(l);
    // Tested first, so a dropped message costs no escaping or masking.
    if (!logger->should_log(level)) return;
    logger->log(level, mask_credentials(escape_text(message)));
}

void print_exception(const std::exception& e) {
    int status = 0;
    // typeid on the reference gives the thrown object's own type. The demangled name is allocated
    // with malloc and must be freed here; if demangling fails, the raw name is printed.
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    const std::string message = mask_credentials(escape_text(e.what()));
    std::fprintf(stderr, "Traceback (exception): %s: %s\n",
                 status == 0 && name ? name : typeid(e).name(), message.c_str());
    std::free(name);
    std::fflush(stderr);
}

}  // namespace vanta::kel::log
