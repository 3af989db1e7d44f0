// Helpers shared by the tork tests: a recording sleeper, log capture at DEBUG, a store per
// test binary.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vanta/kel/log.hpp>
#include <vanta/kel/store.hpp>
#include <vanta/kel/tork/ep_client.hpp>
#include <vector>

#include "testbed/adapter_stand_in.hpp"
#include "testbed/log_level.hpp"
#include "testbed/redis_server.hpp"
#include "testbed/stderr_capture.hpp"

namespace tork_test {

using namespace vanta::kel;

// Records the monitor's pauses instead of sleeping.
struct Pauses {
    std::mutex mutex;
    std::vector<long long> seconds;
    tork::Sleeper sleeper() {
        return [this](std::chrono::seconds d) {
            std::lock_guard lock(mutex);
            seconds.push_back(d.count());
        };
    }
    std::vector<long long> taken() {
        std::lock_guard lock(mutex);
        return seconds;
    }
};

using testbed::LevelGuard;

// The lines of captured standard error.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

inline std::size_t count_lines(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : lines_of(text))
        if (l == line) ++n;
    return n;
}

inline std::size_t count_prefix(const std::string& text, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : lines_of(text))
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

// One redis-server for the whole test binary, emptied before each test.
inline testbed::RedisServer& shared_redis() {
    static testbed::RedisServer server;
    return server;
}

inline std::string get(const std::string& key) {
    auto r = shared_redis().cmd({"GET", key});
    return r.is_nil() ? "<nil>" : r.str;
}

inline long long ttl(const std::string& key) {
    return shared_redis().cmd({"TTL", key}).integer;
}

inline long long key_count() {
    return shared_redis().cmd({"DBSIZE"}).integer;
}

// A client of the stand-in whose monitors use the shared store and record their pauses.
inline tork::EPClientSettings settings_for(Pauses& pauses) {
    tork::EPClientSettings s;
    s.monitor.store = shared_redis().settings();
    s.monitor.sleeper = pauses.sleeper();
    return s;
}

}  // namespace tork_test
