// The process-wide root logger: one line per record on standard error,
// "LEVEL:root:message". The level starts at WARNING and may be changed from any thread.
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace vanta::kel::log {

enum class Level { Debug, Info, Warning, Error };

void set_level(Level level);
Level level();
bool enabled(Level level);

// The underlying spdlog logger named "root"; tests may add sinks to it.
std::shared_ptr<spdlog::logger> root();

void write(Level level, std::string_view message);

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

// "Prints the stack trace": the exception's type and message on standard error.
void print_exception(const std::exception& e);

}  // namespace vanta::kel::log
