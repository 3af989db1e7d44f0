// The outer loop and the events that need no channel: subscriptions, the debug toggle,
// endpoint notices, and a store that goes away and comes back.
#include <atomic>
#include <functional>
#include <thread>

#include "loop_fixture.hpp"
#include "testbed/log_lines.hpp"

namespace vanta::kel::maes::test {
namespace {

using testbed::occurrences;

// Tests the loop both ways: single events are handed straight to the dispatcher, while start-up,
// store loss and recovery run against a loop on its own thread. RunningLoop owns that thread,
// starting loop.run in its constructor, then setting the stop flag and joining in its destructor.
// Events are handled on the other thread, so tests wait with eventually on log counts or received
// requests. A message published before the patterns are subscribed is lost, so they wait for six
// ready lines before the first publish. The closing tests pin default settings and need no loop.
class RunningLoop {
public:
    explicit RunningLoop(EventLoop& loop)
        : thread_([&] { loop.run([this] { return stop_.load(); }); }) {}
    ~RunningLoop() {
        // The flag must be set before the join, or the join would wait for a loop that is never
        // told to end.
        stop_ = true;
        thread_.join();
    }

private:
    // Declared before thread_ because members are built in this order and the new thread may read
    // the flag at once.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// This is not a plain swap: debug goes to info and each other level goes to debug. Two events
// starting from warning therefore end at info.
TEST_F(LoopTest, DebugEventsToggleTheLogLevel) {
    struct Case {
        log::Level before;
        log::Level after;
    };
    const Case cases[] = {{log::Level::Debug, log::Level::Info},
                          {log::Level::Info, log::Level::Debug},
                          {log::Level::Warning, log::Level::Debug},
                          {log::Level::Error, log::Level::Debug}};
    for (const auto& c : cases) {
        log::set_level(c.before);
        event("ev:1:sv:debug");
        EXPECT_EQ(log::level(), c.after);
    }
    log::set_level(log::Level::Info);
    // Info goes to debug and back. The 7 in place of 1 shows that this part of the channel name
    // does not matter here.
    event("ev:7:sv:debug");
    event("ev:7:sv:debug");
    EXPECT_EQ(log::level(), log::Level::Info);
}

// A vex notice takes in a and also c, whose packetizer is vex2; b is on wep and d is not live.
// Each chosen channel's counter is set to its own sensitivity, 4 and 5, which is the value at
// which an error event switches groups.
TEST_F(LoopTest, EndpointNoticeRaisesErrorEventsForTheEndpointsLiveChannels) {
    core.put(channel("a", 1, "vex", true, {1}, 4));
    core.put(channel("b", 2, "wep", true, {1}, 2));
    core.put(channel("c", 3, "vex2", true, {1}, 5));
    core.put(channel("d", 4, "vex", false, {1}, 6));
    qim::Broker listener(settings.broker);
    listener.psubscribe("ev:*:sv:error:ch:*");
    // `seen` belongs to the listening thread until it is joined; the test thread only
    // watches the count.
    std::vector<qim::Event> seen;
    std::atomic<std::size_t> count{0};
    std::thread t([&] {
        listener.listen(
            [&](const qim::Event& e) {
                seen.push_back(e);
                count = seen.size();
            },
            [&] { return seen.size() >= 3; });
    });
    // The first entry arrives before the notice is sent and shows that the subscription stands. It
    // also explains the 3 in the stop rule: this one plus two error events.
    ASSERT_TRUE(eventually([&] { return count >= 1; }));
    event("ev:1:sv:notice:ep:vex");
    t.join();
    EXPECT_EQ(seen[1].channel, "ev:1:sv:error:ch:a");
    EXPECT_EQ(seen[1].data, "1");
    EXPECT_EQ(seen[2].channel, "ev:1:sv:error:ch:c");
    EXPECT_EQ(get("switchingSensibilityError:a"), "4");
    EXPECT_EQ(get("switchingSensibilityError:c"), "5");
    EXPECT_FALSE(exists("switchingSensibilityError:b"));
    EXPECT_FALSE(exists("switchingSensibilityError:d"));
}

// An endpoint name must match in full. The third channel also looks like a channel notice, but it
// is taken as an endpoint notice, and "v" does not pass for vex.
TEST_F(LoopTest, EndpointNoticesThatAreDropped) {
    core.put(channel("a", 1, "vex"));
    struct Case {
        const char* channel;
        const char* log;
    };
    const Case cases[] = {
        {"ev:1:sv:notice:ep:", "names no known endpoint"},
        {"ev:1:sv:notice:ep:zz", "names no known endpoint"},
        {"ev:1:sv:notice:ch:x:sv:notice:ep:v", "names no known endpoint"},
    };
    for (const auto& c : cases) {
        testbed::StderrCapture err;
        event(c.channel);
        EXPECT_THAT(err.text(), HasSubstr(c.log)) << c.channel;
    }
    // The name is checked before the core API is asked, so three dropped notices cost no request.
    EXPECT_TRUE(core.requests().empty());
    // A known name does reach the core API. Its 500 ends the event with a logged error and a
    // traceback, while event() returns normally.
    core.script_get("/channels", Answer{500, "{\"detail\": \"down\"}"});
    testbed::StderrCapture err;
    event("ev:1:sv:notice:ep:wep");
    EXPECT_THAT(err.text(), HasSubstr("ERROR:root:event error core api answered 500"));
    EXPECT_THAT(err.text(), HasSubstr("Traceback"));
}

TEST_F(LoopTest, OuterLoopSubscribesHandlesEventsAndSurvivesTheStore) {
    core.put(channel("w", 1, "wep", true, {1, 2}));
    testbed::StderrCapture err;
    {
        RunningLoop running(*loop);
        // Six is the number of subscription patterns, with one ready line for each.
        ASSERT_TRUE(
            eventually([&] { return occurrences(err.text(), "INFO:root:maestro ready") == 6; }));
        EXPECT_EQ(occurrences(err.text(), "DEBUG:root:listening"), 1u);
        redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:w", "refresh"});
        ASSERT_TRUE(eventually([&] { return posts(wep_adapter, "w").size() == 1; }));

        // The store dies: "broker error", a pause, and new passes until it is back.
        redis.kill();
        // Two errors or more show that a failed pass is followed by another attempt and does not
        // end the loop.
        ASSERT_TRUE(
            eventually([&] { return occurrences(err.text(), "ERROR:root:broker error") >= 2; }));
        redis.restart();
        // The capture spans the whole test, so 12 is the first six lines plus six from subscribing
        // again.
        ASSERT_TRUE(
            eventually([&] { return occurrences(err.text(), "INFO:root:maestro ready") >= 12; }));
        redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:w", "refresh"});
        ASSERT_TRUE(eventually([&] { return posts(wep_adapter, "w").size() == 2; }));

        // A subscription that stops answering is noticed and replaced.
        auto errors = occurrences(err.text(), "ERROR:root:broker error");
        redis.pause();
        ASSERT_TRUE(eventually(
            [&] { return occurrences(err.text(), "ERROR:root:broker error") > errors; }));
        redis.resume();
        // The publish is repeated inside the wait because one sent before the new subscription
        // stands is lost. Several may get through, hence at least 3 posts and not exactly 3.
        ASSERT_TRUE(eventually([&] {
            redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:w", "refresh"});
            return posts(wep_adapter, "w").size() >= 3;
        }));
    }
    // Read without the mutex: the block above has ended, so the loop's thread is joined. The
    // lengths are the 1000 ms asked for, not the 20 ms slept by the fixture.
    ASSERT_FALSE(sleeps.empty());
    for (auto d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(1000));
    EXPECT_THAT(err.text(), HasSubstr("Traceback"));
}

// After each kind of drop the next notice must be handled without an event error, so a dead store
// connection has to be replaced quietly. The idle limit and the kill hit normal clients only, and
// redis does not count a subscriber as one, so just the restart also ends the subscription.
TEST_F(LoopTest, FirstNoticeAfterTheStoreDroppedItsClientsIsHandled) {
    core.put(channel("v", 1, "vex", true, {1, 2}));
    struct Case {
        const char* name;
        std::function<void()> drop;
    };
    auto no_idle_clients = [&] {
        return eventually([&] {
            std::string list = *redis.cmd({"CLIENT", "LIST", "TYPE", "normal"}).text();
            return occurrences(list, "\n") <= 1;  // only the one asking
        });
    };
    const Case cases[] = {
        {"restart", [&] { redis.restart(); }},
        {"idle timeout",
         [&] {
             // With a limit of 1 s redis closes quiet clients by itself; setting it back to 0
             // turns the limit off for the cases that follow.
             redis.cmd({"CONFIG", "SET", "timeout", "1"});
             // A failed ASSERT here leaves only the lambda, and the test goes on after c.drop().
             ASSERT_TRUE(no_idle_clients());
             redis.cmd({"CONFIG", "SET", "timeout", "0"});
         }},
        {"client kill",
         [&] {
             // SKIPME yes spares the connection that sends the command, so its reply can still
             // come back.
             redis.cmd({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
         }},
    };
    testbed::StderrCapture err;
    RunningLoop running(*loop);
    ASSERT_TRUE(
        eventually([&] { return occurrences(err.text(), "INFO:root:maestro ready") == 6; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reloads add up over the cases, so each case counts from its own start: one more for the
        // first notice, two more after the drop.
        std::size_t reloads = media.reloads();
        redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:v", "refresh"});
        ASSERT_TRUE(eventually([&] { return media.reloads() == reloads + 1; })) << err.text();
        // Let the switching lock run out, so that the next notice publishes again.
        redis.cmd({"DEL", "ch:v:switching"});
        auto ready = occurrences(err.text(), "INFO:root:maestro ready");
        c.drop();
        // The restart cut the subscriber off, so a notice published before six new ready lines
        // could be lost.
        if (std::string(c.name) == "restart") {
            ASSERT_TRUE(eventually(
                [&] { return occurrences(err.text(), "INFO:root:maestro ready") >= ready + 6; }));
        }
        // Counted after the drop, so that the comparison below covers the next notice only.
        auto event_errors = occurrences(err.text(), "ERROR:root:event error");
        redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:v", "refresh"});
        EXPECT_TRUE(eventually([&] { return media.reloads() == reloads + 2; })) << err.text();
        EXPECT_EQ(occurrences(err.text(), "ERROR:root:event error"), event_errors) << err.text();
    }
}

// The order is checked too: the endpoints come out as fep, wep, vex, the reverse of how the
// fixture passes them in.
TEST_F(LoopTest, SubscribesToTheDebugToggleEveryEndpointsNoticeAndTheChannelEvents) {
    const std::vector<std::string> expected = {"ev:*:sv:debug",         "ev:*:sv:notice:ep:fep",
                                               "ev:*:sv:notice:ep:wep", "ev:*:sv:notice:ep:vex",
                                               "ev:*:sv:notice:ch:*",   "ev:*:sv:error:ch:*"};
    EXPECT_EQ(loop->subscription_patterns(), expected);
}

// The store is gone before the loop starts, so the very first pass fails. Three pauses show
// repeated attempts, and exactly six ready lines afterwards show that none was logged while the
// store was down.
TEST_F(LoopTest, StoreDownAtStartUpIsRetriedUntilItComesUp) {
    redis.kill();
    testbed::StderrCapture err;
    RunningLoop running(*loop);
    ASSERT_TRUE(eventually([&] { return sleep_count() >= 3; }));
    redis.restart();
    ASSERT_TRUE(
        eventually([&] { return occurrences(err.text(), "INFO:root:maestro ready") == 6; }));
    EXPECT_THAT(err.text(), HasSubstr("DEBUG:root:listening"));
}

}  // namespace
}  // namespace vanta::kel::maes::test

namespace vanta::kel::maes::test {
namespace {

// Read from a bare LoopSettings because the fixture shortens several of these values for its own
// tests.
TEST(LoopSettingsDefaults, BoundedWaitsOnEveryPeer) {
    LoopSettings s;
    // The core API: 3 s to connect, 10 s to read.
    EXPECT_EQ(s.core_timeouts.connect, std::chrono::milliseconds(3000));
    EXPECT_EQ(s.core_timeouts.read, std::chrono::milliseconds(10000));
    EXPECT_EQ(s.core_port, 5000);
    EXPECT_EQ(s.broker.store.port, 6371);
    // A silent subscription is found within 30 s: the quiet spell before the PING plus the
    // PING's own time-out.
    EXPECT_LE(s.broker.idle_ping + s.broker.ping_timeout, std::chrono::milliseconds(30000));
    // The fixture leaves this one alone, so it is the pause that the outer loop test finds in
    // sleeps.
    EXPECT_EQ(s.broker_pause, std::chrono::milliseconds(1000));
}

TEST(ServerSettingsDefaults, OneClientPerAdapterAtItsPort) {
    ServerSettings s;
    ASSERT_EQ(s.adapters.size(), 2u);
    // at() throws when the name is missing, so a renamed adapter fails here and is not compared
    // through a default entry.
    EXPECT_EQ(s.adapters.at("wep").port, 8086);
    EXPECT_EQ(s.adapters.at("fep").port, 8096);
}

}  // namespace
}  // namespace vanta::kel::maes::test
