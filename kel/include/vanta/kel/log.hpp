// The process-wide root logger: one line per record on standard error,
// "LEVEL:root:message". The level starts at WARNING and may be changed from any thread.
//
// Every message is written through `shown_text`, so one call
// is one line whatever text from outside it holds, and no credential of a URI in it is
// written in the clear.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

// The logger's machinery stays in log.cpp; a file that adds sinks includes spdlog itself.
namespace spdlog {
class logger;
}

namespace vanta::kel::log {

enum class Level { Debug, Info, Warning, Error };

void set_level(Level level);
Level level();
bool enabled(Level level);

// The underlying spdlog logger named "root"; tests may add sinks to it.
std::shared_ptr<spdlog::logger> root();

void write(Level level, std::string_view message);

// `text` with every control character (C0, DEL, C1), U+2028, U+2029, every format or
// bidirectional control character (U+200B, U+202E, ...) and every byte that is not part of
// valid UTF-8 shown as an escape: \n, \r, \t, \xHH for a byte, \uHHHH for a code point
// (two, its UTF-16 pair, beyond U+FFFF). Other text, backslashes included, is left as it is.
std::string escape_text(std::string_view text);

// `text` (a URI, a JSON text, a whole log line, raw, JSON-escaped or percent-encoded in
// another URL's query) with the credentials in it replaced by "***": all of the user-info
// of every URI, which is everything before the last "@" of the authority (also where it
// holds a "/", "?", "#", a blank or a quote, and all of the authority of a URI cut inside
// its user-info), the whole value of the query parameters passphrase, password and pass,
// and the whole value of JSON members of these names (any case). Where it cannot tell, it
// hides more rather than less.
std::string mask_credentials(std::string_view text);

// `text` as every log line shows it: `escape_text`, then `mask_credentials`.
std::string shown_text(std::string_view text);

inline void debug(std::string_view m) {
    write(Level::Debug, m);
}
inline void info(std::string_view m) {
    write(Level::Info, m);
}
inline void warning(std::string_view m) {
    write(Level::Warning, m);
}
inline void error(std::string_view m) {
    write(Level::Error, m);
}

// Formatted forms; the text is built only when the level is enabled.
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug)) write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Info)) write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warning(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Warning)) write(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Error)) write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

// "Prints the stack trace": the exception's type and message on standard error, as one
// line, escaped and masked like a log message.
void print_exception(const std::exception& e);

}  // namespace vanta::kel::log
