#include <gtest/gtest.h>

#include <thread>
#include <vanta/kel/functions.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/store.hpp>
#include <vector>

#include "testbed/log_level.hpp"
#include "testbed/stderr_capture.hpp"

using namespace vanta::kel;

using testbed::LevelGuard;

TEST(Log, StartsAtWarningAndWritesLevelRootMessage) {
    // This check runs first in its process only when run alone; the level is reset by guards.
    LevelGuard guard;
    log::set_level(log::Level::Warning);
    testbed::StderrCapture cap;
    log::debug("hidden {}", 1);
    log::info("hidden too");
    log::warning("careful {}", "now");
    log::error("broken: {}", 42);
    log::set_level(log::Level::Debug);
    log::debug("seen {}", 2);
    log::info(std::string("text with {braces} is not a format"));
    EXPECT_EQ(cap.text(),
              "WARNING:root:careful now\n"
              "ERROR:root:broken: 42\n"
              "DEBUG:root:seen 2\n"
              "INFO:root:text with {braces} is not a format\n");
}

TEST(Log, LevelChangesFromManyThreads) {
    LevelGuard guard;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 1000; ++i)
                log::set_level(((t + i) % 2) ? log::Level::Debug : log::Level::Info);
        });
    }
    for (auto& th : threads) th.join();
    auto l = log::level();
    EXPECT_TRUE(l == log::Level::Debug || l == log::Level::Info);
}

TEST(Functions, OutsideCallsReturnAtOnceWithOneDebugLine) {
    LevelGuard guard;
    log::set_level(log::Level::Debug);
    Store unused;  // never contacted
    testbed::StderrCapture cap;
    functions::switching_sensitivity_increases(true, "ch1", unused);
    functions::schedule_premium_cache_updates(12);
    std::string text = cap.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find("DEBUG:root:"), std::string::npos);
    EXPECT_NE(text.find("ch1"), std::string::npos);
}
