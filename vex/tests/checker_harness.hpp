// A checker wired to its own redis-servers (the second one with a password), the
// media-server stand-in and a recording sleeper.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <testbed/bus_listener.hpp>
#include <testbed/media_server.hpp>
#include <testbed/media_server_hls.hpp>
#include <testbed/redis_server.hpp>
#include <testbed/segments.hpp>
#include <vanta/kel/vex/checker.hpp>
#include <vector>

#include "checker_fixture.hpp"
#include "checker_steps.hpp"

namespace vanta::kel::vex::test {

// The stand-ins and views the checker tests name without their folder.
using testbed::BusListener;
using testbed::HlsStream;
using testbed::OutputStream;

inline const std::string kB8Password = "k3l0b8pa55w0rd0f38l0w3rcas3and0d1g1ts";

// A store address that nothing listens on: any command fails.
inline StoreSettings nowhere() {
    StoreSettings s;
    s.port = testbed::free_port();
    return s;
}

class CheckerHarness : public ::testing::Test {
public:
    // First, so that it goes last: after the stand-ins' threads have ended.
    ScriptDir dir;
    testbed::RedisServer main_store;
    testbed::RedisServer b8_store{kB8Password};
    testbed::MediaServerStandIn media;
    std::mutex pauses_mutex;
    std::vector<std::chrono::milliseconds> pauses;
    std::unique_ptr<VEXChecker> checker;

    CheckerSettings settings() {
        CheckerSettings s;
        s.store = main_store.settings();
        s.store_b8 = b8_store.settings();
        s.api.port = media.manage_port();
        s.api.reload_timeout = std::chrono::milliseconds(500);
        s.hls_port = media.hls_port();
        s.management_timeout = std::chrono::milliseconds(500);
        s.srt_stats_timeout = std::chrono::milliseconds(500);
        // Real ffprobe on a loaded machine may take longer than the product's bound.
        s.segment_probe_timeout = std::chrono::seconds(30);
        s.pool_size = 4;
        s.sleeper = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(pauses_mutex);
            pauses.push_back(d);
        };
        return s;
    }
    void SetUp() override { make_checker(settings()); }
    void make_checker(CheckerSettings s) {
        checker = std::make_unique<VEXChecker>(false, std::move(s));
        checker->prepare();
    }
    std::vector<long long> pause_seconds() {
        std::lock_guard lock(pauses_mutex);
        std::vector<long long> out;
        for (auto d : pauses)
            out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        pauses.clear();
        return out;
    }

    CheckerSteps& steps() { return checker->steps(); }
    Store& broker() { return *checker->broker(); }
    Store& broker_b8() { return *checker->broker_b8(); }
    // A cycle's context on the checker's connections.
    CycleContext context(ChannelSet pull = {}, ChannelSet forgiving = {}, int target = -1) {
        return CycleContext{checker->broker(), checker->broker_b8(), std::move(pull),
                            std::move(forgiving), target};
    }
    std::shared_ptr<const CycleContext> shared_context(ChannelSet pull = {},
                                                       ChannelSet forgiving = {}, int target = -1) {
        return std::make_shared<const CycleContext>(
            context(std::move(pull), std::move(forgiving), target));
    }
    std::optional<std::string> get(const std::string& key) { return main_store.get(key); }
    long long ttl(const std::string& key) { return main_store.ttl(key); }
    bool exists(const std::string& key) { return main_store.exists(key); }
    void set(const std::string& key, const std::string& value) { main_store.set(key, value); }
    void set_ex(const std::string& key, const std::string& value, long long s) {
        main_store.cmd({"SET", key, value, "EX", std::to_string(s)});
    }
    void sadd_b8(const std::string& key, const std::string& member) {
        b8_store.cmd({"SADD", key, member});
    }
    std::vector<std::string> keys() {
        auto all = main_store.cmd({"KEYS", "*"}).strings();
        std::sort(all.begin(), all.end());
        return all;
    }
    // The stored health status of a channel, or empty text.
    std::string health(const std::string& uid) {
        return main_store.health_status(uid).value_or("");
    }

    // Pipe records {"name", "id", "vbitrate", "abitrate"}.
    static json pipe_record(const std::string& name, int vbitrate = 1000, int abitrate = 128) {
        json p = json::object();
        p["name"] = name;
        p["id"] = 1;
        p["vbitrate"] = vbitrate;
        p["abitrate"] = abitrate;
        return p;
    }
    static json pipe_list(const std::vector<std::string>& names) {
        json list = json::array();
        for (const auto& n : names) list.push_back(pipe_record(n));
        return list;
    }
    void store_pipes(const std::string& uid, const json& pipes) {
        set("ch:" + uid + ":pipes", dump_line(pipes));
    }
};

}  // namespace vanta::kel::vex::test
