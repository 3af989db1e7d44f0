// The fixture of the end-to-end tests: the world and one kel-maes server, started and
// waited for until every subscription is confirmed, and ended by SIGTERM without
// std::terminate.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vanta/kel/vex/constants.hpp>
#include <vector>

#include "testbed/log_lines.hpp"
#include "world.hpp"

namespace vanta::kel::e2e {

// What the checker inside the server brings about takes a few of its cycles, and a cycle
// that fails is followed by a pause of 30 s: twice that bounds the waits for a verdict.
constexpr std::chrono::milliseconds kCheckerWait = 2 * vex::FAILED_CYCLE_PAUSE;

class EndToEnd : public ::testing::Test {
protected:
    World world;
    std::unique_ptr<MaesProcess> maes;

    void start_server(std::vector<std::string> args = {"server", "--single"}) {
        maes = world.start_maes(args);
        ASSERT_TRUE(eventually([&] { return count("INFO:root:maestro ready") == subscriptions(); }))
            << maes->err();
    }
    std::size_t count(const std::string& what) { return testbed::occurrences(maes->err(), what); }
    std::string group(const std::string& uid) {
        return world.get("ch:" + uid + ":group").value_or("-");
    }
    void TearDown() override {
        if (maes) {
            int status = maes->stop(SIGTERM);
            // Ending the program never runs into std::terminate.
            std::string err = maes->err();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
                << "wait status " << status << "\n"
                << err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
            EXPECT_THAT(maes->err(), ::testing::Not(::testing::HasSubstr("terminate called")));
        }
    }
};

}  // namespace vanta::kel::e2e
