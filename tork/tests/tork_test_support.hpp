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
#include "testbed/log_lines.hpp"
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

using testbed::count_lines;
using testbed::count_prefix;
using testbed::lines_of;

// One redis-server for the whole test binary, emptied before each test.
inline testbed::RedisServer& shared_redis() {
    static testbed::RedisServer server;
    return server;
}

inline std::string get(const std::string& key) {
    return shared_redis().get(key).value_or("<nil>");
}

inline long long ttl(const std::string& key) {
    return shared_redis().ttl(key);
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
