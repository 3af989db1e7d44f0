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

// The loop's "maestro ready" lines: one per subscription.
std::size_t ready(const std::string& err) {
    return occurrences(err, "INFO:root:maestro ready");
}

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
        const std::size_t subscriptions = loop->subscription_patterns().size();
        ASSERT_TRUE(eventually([&] { return ready(err.text()) == subscriptions; }));
        EXPECT_EQ(occurrences(err.text(), "DEBUG:root:listening"), 1u);
        redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:w", "refresh"});
        ASSERT_TRUE(eventually([&] { return posts(wep_adapter, "w").size() == 1; }));

        // The store dies: "broker error", a pause, and new passes until it is back.
        redis.kill();
        ASSERT_TRUE(
            eventually([&] { return occurrences(err.text(), "ERROR:root:broker error") >= 2; }));
        redis.restart();
        ASSERT_TRUE(eventually([&] { return ready(err.text()) >= 2 * subscriptions; }));
        redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:w", "refresh"});
        ASSERT_TRUE(eventually([&] { return posts(wep_adapter, "w").size() == 2; }));

        // A subscription that stops answering is noticed and replaced.
        auto errors = occurrences(err.text(), "ERROR:root:broker error");
        redis.pause();
        ASSERT_TRUE(eventually(
            [&] { return occurrences(err.text(), "ERROR:root:broker error") > errors; }));
        redis.resume();
        ASSERT_TRUE(eventually([&] {
            redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:w", "refresh"});
            return posts(wep_adapter, "w").size() >= 3;
        }));
    }
    ASSERT_FALSE(sleeps.empty());
    for (auto d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(1000));
    EXPECT_THAT(err.text(), HasSubstr("Traceback"));
}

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
             redis.cmd({"CONFIG", "SET", "timeout", "1"});
             ASSERT_TRUE(no_idle_clients());
             redis.cmd({"CONFIG", "SET", "timeout", "0"});
         }},
        {"client kill",
         [&] {
             redis.cmd({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
         }},
    };
    testbed::StderrCapture err;
    RunningLoop running(*loop);
    const std::size_t subscriptions = loop->subscription_patterns().size();
    ASSERT_TRUE(eventually([&] { return ready(err.text()) == subscriptions; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t reloads = media.reloads();
        redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:v", "refresh"});
        ASSERT_TRUE(eventually([&] { return media.reloads() == reloads + 1; })) << err.text();
        // Let the switching lock run out, so that the next notice publishes again.
        redis.cmd({"DEL", "ch:v:switching"});
        const std::size_t before = ready(err.text());
        c.drop();
        if (std::string(c.name) == "restart") {
            ASSERT_TRUE(eventually([&] { return ready(err.text()) >= before + subscriptions; }));
        }
        auto event_errors = occurrences(err.text(), "ERROR:root:event error");
        redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:v", "refresh"});
        EXPECT_TRUE(eventually([&] { return media.reloads() == reloads + 2; })) << err.text();
        EXPECT_EQ(occurrences(err.text(), "ERROR:root:event error"), event_errors) << err.text();
    }
}

TEST_F(LoopTest, SubscribesToTheDebugToggleEveryEndpointsNoticeAndTheChannelEvents) {
    // The adapters' notices come last row first, then the media server's.
    std::vector<std::string> expected = {"ev:*:sv:debug"};
    for (auto row = tork::ENDPOINTS.rbegin(); row != tork::ENDPOINTS.rend(); ++row)
        expected.push_back("ev:*:sv:notice:ep:" + std::string(row->name));
    expected.insert(expected.end(),
                    {"ev:*:sv:notice:ep:vex", "ev:*:sv:notice:ch:*", "ev:*:sv:error:ch:*"});
    EXPECT_EQ(loop->subscription_patterns(), expected);
    // The server's loop has the same clients: the media server's and one per row.
    EXPECT_EQ(subscription_patterns(endpoint_names()), expected);
}

TEST_F(LoopTest, StoreDownAtStartUpIsRetriedUntilItComesUp) {
    redis.kill();
    testbed::StderrCapture err;
    RunningLoop running(*loop);
    ASSERT_TRUE(eventually([&] { return sleep_count() >= 3; }));
    redis.restart();
    const std::size_t subscriptions = loop->subscription_patterns().size();
    ASSERT_TRUE(eventually([&] { return ready(err.text()) == subscriptions; }));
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
    ASSERT_EQ(s.adapters.size(), tork::ENDPOINTS.size());
    for (const tork::Endpoint& row : tork::ENDPOINTS)
        EXPECT_EQ(s.adapters.at(std::string(row.name)).port, row.port) << row.name;
    EXPECT_EQ(s.adapters.at("wep").port, 8086);
    EXPECT_EQ(s.adapters.at("fep").port, 8096);
    const auto clients = adapter_clients(s.adapters);
    ASSERT_EQ(clients.size(), tork::ENDPOINTS.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(clients[i]->name, tork::ENDPOINTS[i].name);
        EXPECT_EQ(clients[i]->timeout, tork::ENDPOINTS[i].timeout);
        EXPECT_EQ(clients[i]->epi().port(), tork::ENDPOINTS[i].port);
    }
}

}  // namespace
}  // namespace vanta::kel::maes::test
