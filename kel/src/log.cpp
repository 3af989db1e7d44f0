#include <cxxabi.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <utility>
#include <vanta/kel/log.hpp>
#include <vanta/kel/utf8.hpp>
#include <vector>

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

// The length of `c` percent-encoded at t[i] ("%3A" for ":", or encoded again, "%253A", in
// any case), or 0.
std::size_t encoded_at(std::string_view t, std::size_t i, unsigned char c) {
    static const char* hex = "0123456789abcdef";
    if (i >= t.size() || t[i] != '%') return 0;
    for (std::size_t j = i + 1; j + 2 <= t.size(); j += 2) {
        const char hi = static_cast<char>(std::tolower(static_cast<unsigned char>(t[j])));
        const char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(t[j + 1])));
        if (hi == hex[c >> 4] && lo == hex[c & 0xf]) return j + 2 - i;
        if (hi != '2' || lo != '5') return 0;
    }
    return 0;
}

// Whether the text before t[i] ends with `c` percent-encoded (as `encoded_at` reads it).
bool encoded_before(std::string_view t, std::size_t i, unsigned char c) {
    static const char* hex = "0123456789abcdef";
    auto lower = [&](std::size_t k) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(t[k])));
    };
    if (i < 3 || lower(i - 2) != hex[c >> 4] || lower(i - 1) != hex[c & 0xf]) return false;
    std::size_t k = i - 2;  // the "%" or a "25" ends before t[k]
    while (t[k - 1] != '%') {
        if (k < 4 || t[k - 1] != '5' || t[k - 2] != '2') return false;
        k -= 2;
    }
    return true;
}

// The length of the secret parameter name (with its "=", maybe percent-encoded) that
// stands at t[i] at the start of the text, after a blank or after a query separator
// (maybe percent-encoded too), or 0.
std::size_t secret_parameter_at(std::string_view t, std::size_t i) {
    if (i > 0 && t[i - 1] != '?' && t[i - 1] != '&' && t[i - 1] != ';' && !is_blank(t[i - 1]) &&
        !encoded_before(t, i, '?') && !encoded_before(t, i, '&') && !encoded_before(t, i, ';'))
        return 0;
    for (std::string_view name : SECRET_PARAMETERS) {
        const std::size_t n = name.size();
        if (i + n >= t.size() || !equal_ignoring_case(t.substr(i, n), name)) continue;
        if (t[i + n] == '=') return n + 1;
        if (const std::size_t e = encoded_at(t, i + n, '='); e != 0) return n + e;
    }
    return 0;
}

// Whether `host` (an authority without its user-info) is a host with maybe a port: no ":"
// outside the brackets of an IPv6 address, or one followed by digits only.
bool host_like(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        host.remove_prefix(close + 1);
        if (host.empty()) return true;
        if (host.front() != ':') return false;
    }
    const std::size_t colon = host.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view port = host.substr(colon + 1);
    return !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether a URI ("://", its slashes maybe escaped) begins at t[i].
bool uri_starts_at(std::string_view t, std::size_t i) {
    return t[i] == ':' && authority_start(t, i) != std::string_view::npos;
}

// The end of the word that begins at `start`: a blank, a quote, an escaped quote or the
// next URI.
std::size_t word_end(std::string_view t, std::size_t start) {
    for (std::size_t i = start; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"' || c == '\'' || is_blank(c) || uri_starts_at(t, i)) return i;
        std::size_t after = i;
        if (escaped_before(t, i, "\"'", &after)) return i;
        if (after > i) i = after - 1;
    }
    return t.size();
}

// Where the user-info of the URI whose authority begins at `start` ends (its last "@"),
// or, for a URI cut before its "@", the end of what is to be hidden; npos when it has no
// user-info. The user-info may hold what ends an authority (a "/", "?", "#", a blank or a
// quote): a "@" further on, before the next URI, still ends it when a ":" comes before it,
// as in user:password. A URI whose authority is no host (a ":" followed by more than a
// port) and no "@" follows was cut inside its user-info: the whole word is hidden.
std::size_t user_info_end(std::string_view t, std::size_t start, std::size_t end) {
    const std::string_view authority = t.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    const std::string_view host =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (at != std::string_view::npos && host_like(host)) return start + at;
    bool colon = authority.find(':') != std::string_view::npos;
    for (std::size_t j = end; j < t.size(); ++j) {
        if (t[j] == '@' && colon) {
            const std::size_t last = t.substr(j, authority_end(t, j + 1) - j).rfind('@');
            return j + last;
        }
        if (uri_starts_at(t, j)) break;
        if (t[j] == ':') colon = true;
    }
    if (at != std::string_view::npos) return start + at;
    if (!host_like(host)) return word_end(t, start);
    return std::string_view::npos;
}

// For a URI percent-encoded in a query value whose authority begins at `start`: where its
// user-info ends (the last "@" of the value before the next URI, maybe encoded), or the
// end of the value when its authority is no host (a URI cut inside its user-info); npos
// when it has no user-info.
std::size_t encoded_user_info_end(std::string_view t, std::size_t start) {
    std::size_t end = value_end(t, start);
    std::size_t at = std::string_view::npos;
    std::string authority;  // decoded, up to the first "/", "?" or "#"
    bool in_authority = true;
    for (std::size_t j = start; j < end; ++j) {
        if (t[j] == '@' || encoded_at(t, j, '@') != 0) {
            at = j;
            authority.clear();
            in_authority = true;
            continue;
        }
        if (!in_authority) continue;
        if (t[j] == '/' || t[j] == '?' || t[j] == '#' || encoded_at(t, j, '/') != 0 ||
            encoded_at(t, j, '?') != 0 || encoded_at(t, j, '#') != 0) {
            in_authority = false;
        } else if (const std::size_t e = encoded_at(t, j, ':'); e != 0) {
            const std::size_t slash = encoded_at(t, j + e, '/');
            if (slash != 0 && encoded_at(t, j + e + slash, '/') != 0) {
                end = j;  // the next URI
                break;
            }
            authority += ':';
            j += e - 1;
        } else {
            authority += t[j];
        }
    }
    if (at != std::string_view::npos) return at;
    if (!host_like(authority)) return end;
    return std::string_view::npos;
}

// The number of backslashes just before t[i], from `from` on.
std::size_t backslashes_before(std::string_view t, std::size_t i, std::size_t from) {
    std::size_t n = 0;
    while (i > from + n && t[i - n - 1] == '\\') ++n;
    return n;
}

// Whether a quote after `run` backslashes, inside a string of a JSON text escaped `depth`
// times (JSON in JSON), belongs to the string's content rather than ending it.
bool quote_in_content(std::size_t run, int depth) {
    for (int level = 0; level <= depth; ++level) {
        if (run % 2 == 0) return false;
        run = (run - 1) / 2;
    }
    return true;
}

// The span of the value to hide when t[i] is the opening quote of a member named like a
// secret parameter ("password": "x", 'pass': 'x', \"passphrase\": 7, in any case and at
// any depth of JSON in JSON); {npos, npos} otherwise. An empty text keeps its place.
std::pair<std::size_t, std::size_t> secret_member_at(std::string_view t, std::size_t i) {
    constexpr std::pair<std::size_t, std::size_t> none{std::string_view::npos,
                                                       std::string_view::npos};
    const char quote = t[i];
    for (std::string_view name : SECRET_PARAMETERS) {
        std::size_t j = i + 1;
        if (j + name.size() > t.size() || !equal_ignoring_case(t.substr(j, name.size()), name))
            continue;
        j += name.size();
        while (j < t.size() && t[j] == '\\') ++j;
        if (j >= t.size() || t[j] != quote) continue;
        ++j;
        while (j < t.size() && is_blank(t[j])) ++j;
        if (j >= t.size() || t[j] != ':') continue;
        ++j;
        while (j < t.size() && is_blank(t[j])) ++j;
        std::size_t run = 0;
        while (j + run < t.size() && t[j + run] == '\\') ++run;
        const std::size_t v = j + run;
        if (v >= t.size()) return none;
        if (t[v] == '"' || t[v] == '\'') {
            const char close = t[v];
            int depth = 0;
            for (std::size_t r = run; r % 2 == 1; r = (r - 1) / 2) ++depth;
            for (std::size_t k = v + 1; k < t.size(); ++k) {
                if (t[k] != close) continue;
                const std::size_t n = backslashes_before(t, k, v + 1);
                if (!quote_in_content(n, depth)) return {v + 1, k - n};
            }
            return {v + 1, t.size()};  // cut short: all of the rest
        }
        if (run > 0) return none;
        if (t[v] == '{' || t[v] == '[') {
            int open = 0;
            for (std::size_t k = v; k < t.size(); ++k) {
                if (t[k] == '{' || t[k] == '[') ++open;
                if ((t[k] == '}' || t[k] == ']') && --open == 0) return {v, k + 1};
            }
            return {v, t.size()};
        }
        std::size_t k = v;
        while (k < t.size() && t[k] != ',' && t[k] != '}' && t[k] != ']' && t[k] != '"' &&
               t[k] != '\'' && t[k] != '\\' && !is_blank(t[k]))
            ++k;
        return {v, k};
    }
    return none;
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
            append_escape(out, 'x', c, 2);
            ++i;
        } else {
            const char32_t cp = step.code_point;
            if (cp <= 0x9f || cp == 0x2028 || cp == 0x2029 || is_format_char(cp)) {
                if (cp > 0xffff) {
                    // Beyond the basic plane: its UTF-16 pair, as JSON writes it.
                    const char32_t v = cp - 0x10000;
                    append_escape(out, 'u', static_cast<unsigned>(0xd800 + (v >> 10)), 4);
                    append_escape(out, 'u', static_cast<unsigned>(0xdc00 + (v & 0x3ff)), 4);
                } else {
                    append_escape(out, 'u', static_cast<unsigned>(cp), 4);
                }
            } else
                out.append(text.substr(i, step.length));
            i += step.length;
        }
    }
    return out;
}

std::string mask_credentials(std::string_view text) {
    // Each reading of the text marks what it would hide, and all of it is hidden: where
    // the readings disagree (a "@" in a query value may end a user-info that holds a "?"),
    // more is hidden rather than less.
    std::vector<std::pair<std::size_t, std::size_t>> hidden;
    auto hide = [&](std::size_t from, std::size_t to) {
        if (from < to) hidden.emplace_back(from, to);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            const std::size_t start = authority_start(text, i);
            if (start == std::string_view::npos) continue;
            const std::size_t user_end = user_info_end(text, start, authority_end(text, start));
            // An empty user-info too, as it always was.
            if (user_end != std::string_view::npos) hidden.emplace_back(start, user_end);
        } else if (const std::size_t colon = encoded_at(text, i, ':'); colon != 0) {
            const std::size_t slash = encoded_at(text, i + colon, '/');
            const std::size_t slash2 = slash == 0 ? 0 : encoded_at(text, i + colon + slash, '/');
            if (slash2 == 0) continue;
            const std::size_t start = i + colon + slash + slash2;
            const std::size_t user_end = encoded_user_info_end(text, start);
            if (user_end != std::string_view::npos) hide(start, user_end);
        } else if (c == '"' || c == '\'') {
            const auto [from, to] = secret_member_at(text, i);
            if (from != std::string_view::npos) hide(from, to);
        } else if (const std::size_t name = secret_parameter_at(text, i); name != 0) {
            const std::size_t value = i + name;
            // An empty value too, as it always was.
            hidden.emplace_back(value, std::max(value_end(text, value), value));
        }
    }
    if (hidden.empty()) return std::string(text);
    std::sort(hidden.begin(), hidden.end());
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // text before this is in `out` or hidden
    for (std::size_t k = 0; k < hidden.size();) {
        const std::size_t from = std::max(hidden[k].first, copied);
        std::size_t to = hidden[k].second;
        for (++k; k < hidden.size() && hidden[k].first <= to; ++k)
            to = std::max(to, hidden[k].second);
        if (to < from) continue;
        out.append(text.substr(copied, from - copied));
        out += "***";
        copied = to;
    }
    out.append(text.substr(copied));
    return out;
}

std::string shown_text(std::string_view text) {
    return mask_credentials(escape_text(text));
}

void write(Level l, std::string_view message) {
    auto logger = root();
    const auto level = to_spd(l);
    if (!logger->should_log(level)) return;
    logger->log(level, shown_text(message));
}

void print_exception(const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    const std::string message = shown_text(e.what());
    std::fprintf(stderr, "Traceback (exception): %s: %s\n",
                 status == 0 && name ? name : typeid(e).name(), message.c_str());
    std::free(name);
    std::fflush(stderr);
}

}  // namespace vanta::kel::log
