// The event loop in-process against its real peers: a redis-server, the core-API
// stand-in, the media-server stand-in with a rules file in a temporary folder, and one
// endpoint adapter stand-in per row of tork::ENDPOINTS, each a real HTTP server on a free
// port.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vanta/kel/broker.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/maes/event_loop.hpp>
#include <vanta/kel/maes/server.hpp>
#include <vanta/kel/tork/ep_client.hpp>
#include <vanta/kel/vex/client.hpp>
#include <vector>

#include "testbed/adapter_stand_in.hpp"
#include "testbed/core_api.hpp"
#include "testbed/eventually.hpp"
#include "testbed/files.hpp"
#include "testbed/media_server.hpp"
#include "testbed/redis_server.hpp"
#include "testbed/stderr_capture.hpp"

namespace vanta::kel::maes::test {

using testbed::eventually;
using testbed::read_text;
using testbed::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// An input of a group, feeding the pipes named in its slots.
inline json input(json id, long long group, std::vector<std::string> slots = {"p1"},
                  std::string type = "pulledhls") {
    // One slot list serves both video and audio, so a pipe named in it takes both from this input.
    return json{{"id", id},
                {"type", type},
                {"uri", "http://127.0.0.1:9/cam" + dump_line(id) + "/index.m3u8"},
                {"group", group},
                {"vslot", slots},
                {"aslot", slots},
                {"pid", 1},
                {"vpid", 256},
                {"apid", 257},
                {"miface", nullptr}};
}

// A channel of the catalogue with inputs in the given groups (in list order).
inline testbed::CoreChannel channel(const std::string& uid, long long id,
                                    const std::string& packetizer, bool live = true,
                                    std::vector<long long> groups = {1, 2, 3},
                                    long long sensitivity = 1) {
    // The order changes here: catalogue_channel takes the groups before the live flag, this helper
    // after it.
    return testbed::catalogue_channel(uid, id, packetizer, std::move(groups), live, sensitivity);
}

class LoopTest : public ::testing::Test {
protected:
    LoopTest() {
        rules_path = dir.path() + "/rules.conf";
        {
            std::ofstream f(rules_path);
            f << dump_indented(vex::rules_template(), 4);
        }
        media.rules_path(rules_path);

        vex::VEXClientSettings vs;
        vs.rules_path = rules_path;
        vs.api.port = media.manage_port();
        vs.api.reload_timeout = std::chrono::seconds(2);
        vs.store = redis.settings();
        vs.clock = [] { return 1700000000.25; };
        vex = std::make_unique<vex::VEXClient>(vs);
        AdapterSettingsByName at_stand_ins = default_adapter_settings();
        adapters.aim(at_stand_ins);
        clients = adapter_clients(at_stand_ins);

        settings.broker.store = redis.settings();
        settings.broker.idle_ping = std::chrono::milliseconds(200);
        settings.broker.ping_timeout = std::chrono::milliseconds(500);
        settings.broker.poll_slice = std::chrono::milliseconds(20);
        settings.core_port = core.port();
        settings.core_timeouts = {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};
        settings.sleep = [this](std::chrono::milliseconds d) {
            {
                std::lock_guard lock(sleeps_mutex);
                sleeps.push_back(d);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
        loop = std::make_unique<EventLoop>(settings, endpoint_clients(vex.get(), clients));
        broker = std::make_unique<qim::Broker>(settings.broker);
        saved_level = log::level();
        log::set_level(log::Level::Debug);
    }
    ~LoopTest() override { log::set_level(saved_level); }

    using Answer = testbed::Answer;

    // The client the event went through, if any.
    EndpointClient* event(const std::string& channel) {
        return loop->guarded_dispatch(qim::Event{"pmessage", "ev:*", channel, "1"}, *broker);
    }
    EndpointClient* notice(const std::string& uid) { return event("ev:1:sv:notice:ch:" + uid); }
    EndpointClient* error(const std::string& uid) { return event("ev:1:sv:error:ch:" + uid); }

    std::optional<std::string> get(const std::string& key) { return redis.get(key); }
    long long ttl(const std::string& key) { return redis.ttl(key); }
    bool exists(const std::string& key) { return redis.exists(key); }
    void set(const std::string& key, const std::string& value) { redis.set(key, value); }

    // The client of the adapter `name`.
    tork::EPClient* client(std::string_view name) {
        for (const auto& c : clients)
            if (c->name == name) return c.get();
        throw std::out_of_range("no adapter client named " + std::string(name));
    }

    // The posts an adapter received for a uid, their bodies parsed.
    std::vector<json> posts(testbed::ScriptedServer& adapter, const std::string& uid) {
        return testbed::channel_posts(adapter, uid);
    }
    json rules() { return parse_json(read_text(rules_path)); }
    // The input ids in the rules' Cameras section.
    std::vector<std::string> rule_camera_ids() {
        std::vector<std::string> ids;
        // The named copy must outlive the loop below: ranging straight over a part of rules()
        // would leave a reference into a destroyed temporary.
        json r = rules();
        for (const auto& c : r["SyncResponse"]["Cameras"]) ids.push_back(dump_line(c["id"]));
        return ids;
    }

    // First, so that it goes last: after the stand-ins' threads have ended.
    TempDir dir{"maes"};
    std::string rules_path;
    testbed::RedisServer redis;
    testbed::CoreApiStandIn core;
    testbed::MediaServerStandIn media;
    testbed::AdapterStandIns adapters{tork::ENDPOINTS, testbed::AdapterStandIns::Ports::Free};
    // The two adapters that the tests of one adapter's channels use.
    testbed::ScriptedServer& wep_adapter = adapters.at("wep").server();
    testbed::ScriptedServer& fep_adapter = adapters.at("fep").server();
    std::unique_ptr<vex::VEXClient> vex;
    std::vector<std::unique_ptr<tork::EPClient>> clients;  // one per row, in the rows' order
    LoopSettings settings;
    std::mutex sleeps_mutex;
    std::vector<std::chrono::milliseconds> sleeps;
    std::size_t sleep_count() {
        std::lock_guard lock(sleeps_mutex);
        return sleeps.size();
    }
    std::unique_ptr<EventLoop> loop;
    std::unique_ptr<qim::Broker> broker;
    log::Level saved_level;
};

}  // namespace vanta::kel::maes::test
