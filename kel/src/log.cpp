#include <cxxabi.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <vanta/kel/log.hpp>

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
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelName>();
    }
};

std::shared_ptr<spdlog::logger> make_root() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("root", sink);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelName>('*').set_pattern("%*:%n:%v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::warn);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> root() {
    static std::shared_ptr<spdlog::logger> logger = make_root();
    return logger;
}

void set_level(Level l) {
    root()->set_level(to_spd(l));
}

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

void write(Level l, std::string_view message) {
    root()->log(to_spd(l), message);
}

void print_exception(const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::fprintf(stderr, "Traceback (exception): %s: %s\n",
                 status == 0 && name ? name : typeid(e).name(), e.what());
    std::free(name);
    std::fflush(stderr);
}

}  // namespace vanta::kel::log
