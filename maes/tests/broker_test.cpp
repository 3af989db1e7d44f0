// The event loop's store connection: subscriptions, the event bus, keys, and a
// subscriber connection that dies without a word.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vanta/kel/broker.hpp>

#include "testbed/redis_server.hpp"

namespace vanta::kel::qim {
namespace {

// Short times keep the tests quick: a ping after 100 ms of quiet, with 300 ms allowed for it.
BrokerSettings settings_for(const testbed::RedisServer& redis) {
    BrokerSettings s;
    s.store = redis.settings();
    s.idle_ping = std::chrono::milliseconds(100);
    s.ping_timeout = std::chrono::milliseconds(300);
    s.poll_slice = std::chrono::milliseconds(20);
    return s;
}

TEST(Broker, YieldsConfirmationsThenMatchingEventsInOrder) {
    testbed::RedisServer redis;
    Broker broker(settings_for(redis));
    broker.psubscribe("ev:*:sv:debug");
    broker.psubscribe("ev:*:sv:notice:ch:*");
    std::vector<Event> seen;
    Store other(redis.settings());
    broker.listen(
        [&](const Event& e) {
            seen.push_back(e);
            // Redis keeps nothing for late subscribers, so publishing waits until both
            // confirmations have been seen.
            if (seen.size() == 2) {
                other.publish("ev:1:sv:notice:ch:a", "refresh");
                // This channel matches neither pattern. Two confirmations and three matching
                // messages make the five events that end the listening.
                other.publish("ev:1:sv:other", "ignored");
                other.publish("ev:2:sv:debug", "x");
                broker.publish("ev:1:sv:notice:ch:b", "own");  // its own publications come back too
            }
        },
        [&] { return seen.size() >= 5; });
    // Stops the test here on a wrong count, since the lines below index up to seen[4].
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].type, "psubscribe");
    EXPECT_EQ(seen[0].channel, "ev:*:sv:debug");
    EXPECT_EQ(seen[1].type, "psubscribe");
    EXPECT_EQ(seen[2].type, "pmessage");
    EXPECT_EQ(seen[2].channel, "ev:1:sv:notice:ch:a");
    EXPECT_EQ(seen[2].pattern, "ev:*:sv:notice:ch:*");
    EXPECT_EQ(seen[2].data, "refresh");
    EXPECT_EQ(seen[3].channel, "ev:2:sv:debug");
    EXPECT_EQ(seen[4].channel, "ev:1:sv:notice:ch:b");
    EXPECT_EQ(
        seen[2].describe(),
        R"({"type": "pmessage", "pattern": "ev:*:sv:notice:ch:*", "channel": "ev:1:sv:notice:ch:a", "data": "refresh"})");
}

TEST(Broker, QuietButLiveSubscriptionKeepsListening) {
    testbed::RedisServer redis;
    Broker broker(settings_for(redis));
    broker.psubscribe("ev:*");
    std::atomic<int> events{0};
    // Many PING rounds pass (a dozen at the least, one every 100 ms); a message sent
    // meanwhile still arrives. The listening ends once both have happened, or after 30 s
    // without the message.
    const auto start = std::chrono::steady_clock::now();
    const auto rounds = start + std::chrono::milliseconds(1200);
    const auto limit = start + std::chrono::seconds(30);
    std::thread publisher([&] {
        // 450 ms of silence is longer than idle_ping and ping_timeout together (400 ms), so a
        // listener that took quiet for death would throw before the message came.
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        Store(redis.settings()).publish("ev:late", "1");
    });
    EXPECT_NO_THROW(broker.listen(
        [&](const Event& e) {
            if (e.type == "pmessage") ++events;
        },
        [&] {
            const auto now = std::chrono::steady_clock::now();
            return (now > rounds && events.load() > 0) || now > limit;
        }));
    // A failed EXPECT_NO_THROW lets the test go on, so the join is still reached; destroying a
    // joinable thread would end the process.
    publisher.join();
    EXPECT_EQ(events.load(), 1);
}

// Messages that reached the subscriber's socket before the server dropped the connection
// are all handed out by `waiting`; the failure comes from `listen` once the handler in
// hand returns.
TEST(Broker, MessagesReadBeforeTheConnectionDropsAreHandedOut) {
    testbed::RedisServer redis;
    Broker broker(settings_for(redis));
    broker.psubscribe("ev:*");
    Store other(redis.settings());
    std::vector<Event> behind;
    bool later_found_none = false;
    bool handled = false;
    // Everything happens inside the handler of the confirmation, while listen is held up and
    // cannot hand out the messages itself.
    EXPECT_THROW(broker.listen([&](const Event& e) {
        if (e.type != "psubscribe" || handled) return;
        handled = true;
        std::vector<Command> publishes;
        for (int i = 0; i < 200; ++i)
            publishes.push_back({"PUBLISH", "ev:1:sv:notice:ch:c" + std::to_string(i), "1"});
        other.pipeline(publishes);
        // Sent after the publications through the same Store, and aimed at subscriber connections
        // only, so the 200 messages go out before the broker's connection is cut.
        other.command({"CLIENT", "KILL", "TYPE", "pubsub"});
        behind = broker.waiting();
        // A second call on the dropped connection gives an empty result rather than an exception;
        // the StoreError is left for listen.
        later_found_none = broker.waiting().empty();
    }),
                 StoreError);
    // The confirmation is not counted, as the handler already had it: c0 to c199 make exactly 200.
    ASSERT_EQ(behind.size(), 200u);
    EXPECT_EQ(behind.front().channel, "ev:1:sv:notice:ch:c0");
    EXPECT_EQ(behind.back().channel, "ev:1:sv:notice:ch:c199");
    EXPECT_TRUE(later_found_none);
}

// A paused server leaves the socket open and silent, so only an unanswered ping can reveal it,
// while a killed one closes the connection. Both must end in the same StoreError.
TEST(Broker, DeadSubscriptionIsAFailure) {
    struct Case {
        const char* name;
        // A plain function pointer, which lambdas without captures convert to, can be compared
        // later to tell the cases apart.
        void (*kill)(testbed::RedisServer&);
    };
    const Case cases[] = {
        {"server stopped answering (half-open)", [](testbed::RedisServer& r) { r.pause(); }},
        {"server killed", [](testbed::RedisServer& r) { r.kill(); }},
    };
    for (const auto& c : cases) {
        testbed::RedisServer redis;
        Broker broker(settings_for(redis));
        broker.psubscribe("ev:*");
        bool killed = false;
        // No stop condition is passed, so the exception is what ends this listen. The first event,
        // the confirmation, triggers the kill, which proves the subscription was in place before.
        EXPECT_THROW(broker.listen([&](const Event&) {
            if (!killed) {
                killed = true;
                c.kill(redis);
            }
        }),
                     StoreError)
            << c.name;
        // Only the paused server still has a process to wake; the killed one is left alone.
        if (c.kill == cases[0].kill) redis.resume();
    }
}

TEST(Broker, StoreDownFailsAtTheFirstCommandNotAtConstruction) {
    testbed::RedisServer redis;
    // The settings are read while the server still runs, and it is killed before any Broker
    // exists.
    BrokerSettings s = settings_for(redis);
    redis.kill();
    // Held by pointer so that the construction can stand inside the assertion and the broker can
    // still be used after it.
    std::unique_ptr<Broker> broker;
    ASSERT_NO_THROW(broker = std::make_unique<Broker>(s));
    EXPECT_THROW(broker->psubscribe("ev:*"), StoreError);
    // Key commands must fail with the same exception type as subscribing, even after an earlier
    // failure on this broker.
    EXPECT_THROW(broker->get("k"), StoreError);
}

TEST(Broker, KeysOfTheMainStore) {
    testbed::RedisServer redis;
    Broker broker(settings_for(redis));
    broker.set("text", "v");
    broker.set("number", 7);
    broker.set("expiring", "1", 30);
    // The third argument is the lifetime in seconds. A value of 0 must be stored as the text "0",
    // not taken for an absent one.
    broker.set("expiring-number", 0, 60);
    EXPECT_EQ(broker.get("text"), "v");
    EXPECT_EQ(broker.get("number"), "7");
    EXPECT_EQ(broker.get("missing"), std::nullopt);
    // A range, not an exact 30, because time may pass between the set and this read.
    EXPECT_GT(broker.ttl("expiring"), 0);
    EXPECT_LE(broker.ttl("expiring"), 30);
    EXPECT_EQ(broker.get("expiring-number"), "0");
    // Redis answers -1 for a key that exists without an expiry, so a set without a lifetime must
    // not add one.
    EXPECT_EQ(broker.ttl("text"), -1);
    broker.delete_("text");
    broker.delete_("text");  // a missing key is no failure
    EXPECT_EQ(broker.get("text"), std::nullopt);
    broker.sadd("channels", "a");
    // Adding the same member twice leaves one, so smembers returns a single "a".
    broker.sadd("channels", "a");
    EXPECT_EQ(broker.smembers("channels"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vanta::kel::qim
