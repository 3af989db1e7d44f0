// The kel-maes server under faults during a refresh burst: killed at a random moment and
// started again, or its rules folder full for a while. Afterwards no channel is marked
// published in the store (its pipes key) unless the media server's rules hold it, and no
// channel the catalogue no longer knows is left in the rules once its removal was handled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <vanta/kel/process.hpp>
#include <vanta/kel/vex/client.hpp>
#include <vanta/kel/vex/constants.hpp>

#include "e2e_fixture.hpp"

namespace vanta::kel::e2e {
namespace {

using ::testing::HasSubstr;

class Faults : public EndToEnd {
protected:
    std::vector<std::string> put_channels(int n) {
        std::vector<std::string> uids;
        for (int i = 0; i < n; ++i) {
            uids.push_back("c" + std::to_string(i));
            world.core().put(catalogue_channel(uids.back(), 1000 + i, "vex", {1, 2}));
        }
        return uids;
    }
    // All notices at once, as a refresh burst sends them.
    void burst(const std::vector<std::string>& uids) {
        Store bus(world.store().settings());
        std::vector<Command> publishes;
        for (const auto& uid : uids)
            publishes.push_back({"PUBLISH", "ev:1:sv:notice:ch:" + uid, "refresh"});
        bus.pipeline(publishes);
    }
    // The applications in the rules file (none while the file cannot be read whole).
    std::set<std::string> apps() {
        std::set<std::string> names;
        try {
            json doc = world.rules();
            for (const auto& app : doc.at("SyncResponse").at("HttpOriginApps").at("apps"))
                names.insert(app.at("name").get<std::string>());
        } catch (const std::exception&) {
        }
        return names;
    }
    // The channels that the store marks published but the rules file lacks, and those
    // the catalogue removed whose removal was handled (its record answered 404) but
    // that the rules file still holds.
    std::vector<std::string> disagreements(const std::vector<std::string>& uids) {
        const auto in_rules = apps();
        std::vector<std::string> out;
        for (const auto& uid : uids) {
            const bool known = world.core().channel(uid).has_value();
            const bool marked = world.store().exists("ch:" + uid + ":pipes");
            if (known && marked && !in_rules.count(uid)) out.push_back(uid + " (not in the rules)");
            if (!known && in_rules.count(uid) && removal_handled(uid))
                out.push_back(uid + " (removed, still in the rules)");
        }
        return out;
    }
    bool removal_handled(const std::string& uid) {
        // Every channel is gone from the catalogue before a round of removals: a request
        // for its record was answered 404.
        for (const auto& r : world.core().requests())
            if (r.path == "/channels/" + uid) return true;
        return false;
    }
    bool settled() { return world.store().cmd({"SCARD", "unsettled_channels"}).integer == 0; }
    std::string describe(const std::vector<std::string>& v) {
        std::string s;
        for (std::size_t i = 0; i < v.size() && i < 10; ++i) s += v[i] + " ";
        return std::to_string(v.size()) + " channels: " + s;
    }
};

// Killed at random moments of a burst of publications, and then of removals: once the
// server is back and has settled, the store and the rules file agree on every channel.
TEST_F(Faults, KilledInTheMiddleOfABurstMendsItselfAtTheNextStart) {
    const auto uids = put_channels(500);
    std::mt19937 random(20261230);
    std::uniform_int_distribution<int> moment_ms(20, 500);
    for (int round = 0; round < 6; ++round) {
        const bool removing = round % 2 == 1;
        if (removing) {
            for (const auto& uid : uids) world.core().remove(uid);
        } else {
            // From nothing: an empty store, the template's rules, the catalogue whole.
            world.store().cmd({"FLUSHALL"});
            std::ofstream(RULES_PATH) << dump_indented(vex::rules_template(), 4);
            put_channels(500);
        }
        world.core().clear_log();
        start_server();
        burst(uids);
        // Removals are handled faster than publications.
        const int moment = removing ? moment_ms(random) / 4 : moment_ms(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(moment));
        maes->stop(SIGKILL);
        std::cerr << "round " << round << " killed after " << moment
                  << " ms: " << world.store().cmd({"SCARD", "unsettled_channels"}).integer
                  << " unsettled, " << apps().size() << " in the rules, "
                  << disagreements(uids).size() << " disagreeing\n";
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(moment) +
                     " ms");
        start_server();
        EXPECT_TRUE(eventually([&] { return settled() && disagreements(uids).empty(); }))
            << describe(disagreements(uids)) << "\n"
            << maes->err().substr(maes->err().size() > 3000 ? maes->err().size() - 3000 : 0);
        maes->stop(SIGTERM);
        maes.reset();
    }
}

// The rules folder full for a while during a burst: no publication is lost; once there is
// room again, every channel of the burst is in the rules file.
TEST_F(Faults, FullRulesFolderLosesNoPublication) {
    const auto uids = put_channels(200);
    start_server();
    // A small folder, filled up to its last byte.
    ASSERT_EQ(
        process::run({"mount", "-o", "remount,size=4m", "/etc/nimble"}, std::chrono::seconds(30))
            .exit_status,
        0);
    const std::string filler = "/etc/nimble/filler";
    {
        std::FILE* f = std::fopen(filler.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::vector<char> block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
    }
    burst(uids);
    ASSERT_TRUE(eventually([&] { return maes->out().find("vex is down?") != std::string::npos; }))
        << maes->out() << maes->err();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::remove(filler.c_str());
    EXPECT_TRUE(eventually([&] { return settled() && apps().size() == uids.size() + 1; }))
        << apps().size() << " applications in the rules\n"
        << maes->err().substr(maes->err().size() > 3000 ? maes->err().size() - 3000 : 0);
    EXPECT_TRUE(disagreements(uids).empty()) << describe(disagreements(uids));
}

// A refresh request that a dead loop had taken leaves its marker behind, and the checker
// asks for no channel whose marker stands. The next loop drops the markers once it has
// subscribed, so the checker asks again at its next cycle instead of when the marker runs
// out (here, in ten minutes).
TEST_F(Faults, RefreshRequestLeftByADeadLoopIsAskedAgain) {
    world.core().put(catalogue_channel("cam1", 1, "vex", {1, 2}));
    world.serve_outputs({{"cam1", {"p1"}}});
    world.store().cmd({"SET", "ch:cam1:refreshing", "1", "EX", "600"});
    start_server({"server"});
    EXPECT_TRUE(eventually([&] { return world.store().exists("ch:cam1:pipes"); },
                           2 * vex::FAILED_CYCLE_PAUSE))
        << maes->err();
    EXPECT_THAT(maes->err(), HasSubstr("INFO:root:cam1: refresh requested by VEX"));
}

}  // namespace
}  // namespace vanta::kel::e2e
