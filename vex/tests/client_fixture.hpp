// Shared set-up of the rules client's tests: a temporary folder with a rules file, the
// media server's stand-in on a free port and, where needed, a redis-server of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vanta/kel/json.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/vex/client.hpp>

#include "testbed/files.hpp"
#include "testbed/media_server.hpp"
#include "testbed/redis_server.hpp"

namespace vanta::kel::vex::test {

using testbed::read_text;
using testbed::TempDir;
using testbed::write_text;

// A live channel of one pipe fed by one pull-SRT input, packetizer "vex".
inline json small_channel(const std::string& uid, bool srt) {
    json pack = {{"hls", 1}, {"hlsts", 0}, {"hlsf", 0}, {"dash", 0}, {"srt", srt ? 1 : 0}};
    if (srt) pack["srt_port"] = 9;
    return {{"uid", uid},
            {"live", true},
            {"packetizer", "vex"},
            {"gid", 1},
            {"pack", pack},
            {"pipes", {{{"name", "por"}, {"id", 1}, {"vbitrate", 1}, {"abitrate", 1}}}},
            {"in",
             {{{"id", 3},
               {"type", "pulledsrt"},
               {"uri", "srt://h:1"},
               {"vslot", {"por"}},
               {"aslot", {"por"}},
               {"vpid", 1},
               {"apid", 2}}}}};
}

// The stand-in's management API as the client's settings name it.
inline NimbleApi api_of(const testbed::MediaServerStandIn& nimble,
                        std::chrono::milliseconds reload_timeout = std::chrono::seconds(2)) {
    NimbleApi api;
    api.port = nimble.manage_port();
    api.reload_timeout = reload_timeout;
    return api;
}

// A rules file in a temporary folder, the stand-in told about it, and a client aimed at
// both. The store is a port where nothing listens unless a test starts a redis-server.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        rules_path = dir.path() + "/rules.conf";
        nimble.rules_path(rules_path);
    }

    VEXClientSettings settings(std::optional<StoreSettings> store = std::nullopt) const {
        VEXClientSettings s;
        s.rules_path = rules_path;
        s.api = api_of(nimble);
        if (store) {
            s.store = *store;
        } else {
            s.store.port = testbed::free_port();
        }
        // A fixed clock: republish ids are then known in advance.
        s.clock = [] { return 1700000000.25; };
        return s;
    }

    // Writes the template itself as the rules file.
    void write_template() { write_text(rules_path, dump_indented(rules_template(), 4)); }

    json file_rules() const { return parse_json(read_text(rules_path)); }

    TempDir dir{"vex-rules"};
    std::string rules_path;
    testbed::MediaServerStandIn nimble;
};

}  // namespace vanta::kel::vex::test
