#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vanta/kel/process.hpp>
#include <vanta/kel/store.hpp>

#include "testbed/log_lines.hpp"
#include "testbed/redis_server.hpp"
#include "testbed/scripted_server.hpp"
#include "testbed/stderr_capture.hpp"

using namespace vanta::kel;
using testbed::RedisServer;

namespace {

class StoreTest : public ::testing::Test {
protected:
    // Static, like the pointer it fills: gtest calls this once before it constructs a fixture
    // object.
    static void SetUpTestSuite() { redis_ = new RedisServer(); }
    static void TearDownTestSuite() {
        delete redis_;
        redis_ = nullptr;
    }
    // FLUSHALL removes keys but leaves the configuration alone, so a test that uses CONFIG SET
    // must put the old value back itself.
    void SetUp() override { redis_->cmd({"FLUSHALL"}); }
    static RedisServer* redis_;
};
RedisServer* StoreTest::redis_ = nullptr;

TEST_F(StoreTest, CommandsAsTheSystemUsesThem) {
    Store s(redis_->settings());
    EXPECT_EQ(s.get("missing"), std::nullopt);
    s.set("k", "v");
    EXPECT_EQ(s.get("k"), "v");
    // TTL answers -1 for a key without expiry and -2 for a key that does not exist.
    EXPECT_EQ(s.ttl("k"), -1);
    EXPECT_EQ(s.ttl("missing"), -2);
    // An empty value is still a value: it must read back as "" and not as the nullopt of a missing
    // key.
    s.set("e", "", 90);
    EXPECT_EQ(s.get("e"), "");
    EXPECT_EQ(s.ttl("e"), 90);
    EXPECT_TRUE(s.set_nx("nx", "first"));
    EXPECT_FALSE(s.set_nx("nx", "second"));
    EXPECT_EQ(s.get("nx"), "first");
    s.mset({{"a", "1"}, {"b", "2"}});
    // Replies line up with the keys by position, so a missing key keeps its slot as nullopt and
    // the size stays 3.
    auto got = s.mget({"a", "missing", "b"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "1");
    EXPECT_EQ(got[1], std::nullopt);
    EXPECT_EQ(got[2], "2");
    // INCR treats a missing key as 0, hence 1 on the first call.
    EXPECT_EQ(s.incr("counter"), 1);
    EXPECT_EQ(s.incr("counter"), 2);
    EXPECT_EQ(s.get("counter"), "2");
    EXPECT_TRUE(s.expire("counter", 180));
    EXPECT_EQ(s.ttl("counter"), 180);
    EXPECT_FALSE(s.expire("missing", 5));
    // DEL counts the keys it removed: a and b exist, the third does not, so 2.
    EXPECT_EQ(s.del(std::vector<std::string>{"a", "b", "missing"}), 2);
    EXPECT_EQ(s.del("missing"), 0);
    auto [secs, usecs] = s.time();
    EXPECT_GT(secs, 1700000000);
    EXPECT_GE(usecs, 0);
    EXPECT_EQ(s.sadd("set", "x"), 1);
    EXPECT_EQ(s.sadd("set", "x"), 0);
    EXPECT_EQ(s.smembers("set"), std::vector<std::string>{"x"});
    // Added with the higher score first, so the expected order below can only come from sorting by
    // score.
    s.command({"ZADD", "z", "2", "second", "1", "first"});
    EXPECT_EQ(s.zrange("z", 0, -1), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(s.zrange("missing", 0, -1).empty());
    // PUBLISH answers with the number of receivers, and nobody is subscribed here.
    EXPECT_EQ(s.publish("ev:1:sv:debug", "x"), 0);
}

TEST_F(StoreTest, TransactionReturnsQueuedRepliesInOrder) {
    Store s(redis_->settings());
    // The result holds the replies of the five queued commands alone, without those of MULTI or
    // the queueing. Each command sees the effect of the ones before it: SET stores 1, INCR makes
    // it 2, GET reads "2".
    auto r = s.transaction(
        {{"SET", "t", "1"}, {"INCR", "t"}, {"GET", "t"}, {"TTL", "t"}, {"GET", "none"}});
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].text(), "OK");
    EXPECT_EQ(r[1].as_integer(), 2);
    EXPECT_EQ(r[2].text(), "2");
    EXPECT_EQ(r[3].as_integer(), -1);
    EXPECT_TRUE(r[4].is_nil());
}

TEST_F(StoreTest, PipelineSendsTogetherAndKeepsErrorsPerCommand) {
    Store s(redis_->settings());
    s.set("text", "not-a-number");
    // The INCR in the middle fails on text. Its error stays at index 1 as a reply, is not thrown,
    // and does not stop the GET behind it; a transaction with a failing command throws instead.
    auto r = s.pipeline({{"SET", "p", "1"}, {"INCR", "text"}, {"GET", "p"}});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].text(), "OK");
    EXPECT_EQ(r[1].type, Reply::Type::Error);
    EXPECT_EQ(r[2].text(), "1");
}

TEST_F(StoreTest, ErrorRepliesNameCommandAndServerButNoValue) {
    Store s(redis_->settings());
    s.set("secret-key", "secret-value");
    try {
        s.incr("secret-key");
        FAIL() << "INCR on text must fail";
    } catch (const StoreError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("INCR"), std::string::npos) << what;
        EXPECT_NE(what.find("127.0.0.1:" + std::to_string(redis_->port())), std::string::npos)
            << what;
        EXPECT_EQ(what.find("secret-value"), std::string::npos) << what;
    }
    try {
        // Redis does not roll back: the SET takes effect although the INCR after it fails, which
        // is why x can be read at the end of the test.
        s.transaction({{"SET", "x", "secret-value"}, {"INCR", "secret-key"}});
        FAIL() << "a failing queued command fails the transaction";
    } catch (const StoreError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("MULTI/EXEC"), std::string::npos) << what;
        EXPECT_EQ(what.find("secret-value"), std::string::npos) << what;
    }
    // The connection stays usable after an error reply.
    EXPECT_EQ(s.get("x"), "secret-value");
}

TEST_F(StoreTest, ManyThreadsOneObjectNoCrossedReplies) {
    Store s(redis_->settings());
    constexpr int threads = 16, rounds = 300;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                std::string key = "k" + std::to_string(t) + ":" + std::to_string(i);
                // Values are unique over all threads and rounds, so a reply handed to the wrong
                // caller cannot match by chance. Thread 2 in round 5 writes 2 * 300 + 5, that is
                // "v605".
                std::string value = "v" + std::to_string(t * rounds + i);
                s.set(key, value);
                if (s.get(key) != value) ++mismatches;
                auto tx = s.transaction({{"GET", key}, {"INCR", "shared"}});
                if (tx[0].text() != value) ++mismatches;
            }
        });
    }
    // Both totals below are final only once every thread has been joined.
    for (auto& th : pool) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    // 16 threads times 300 rounds give 4800; a lost or repeated transaction would change the
    // count.
    EXPECT_EQ(s.get("shared"), std::to_string(threads * rounds));
}

TEST_F(StoreTest, ConnectsLazilyAndRecoversAfterRestart) {
    // Building the object contacts nothing, so it succeeds while the server is down.
    StoreSettings settings = redis_->settings();
    redis_->kill();
    Store s(settings);
    EXPECT_THROW(s.get("k"), StoreError);
    // The same object is used on: a failed connect must not leave it unusable once the server is
    // back.
    redis_->restart();
    EXPECT_EQ(s.get("k"), std::nullopt);
    s.set("k", "v");
    // The store now holds a pooled connection to a process that is gone.
    redis_->kill();
    redis_->restart();
    // The broken pooled connection is dropped; at most one command sees the failure.
    bool ok = false;
    for (int i = 0; i < 2 && !ok; ++i) {
        try {
            s.get("k");
            ok = true;
        } catch (const StoreError&) {
        }
    }
    EXPECT_TRUE(ok);
}

// The ways a server drops a connection while it sits idle in the pool.
struct Drop {
    const char* name;
    // Called after the pool has been filled and before the store is used again.
    std::function<void(RedisServer&)> apply;
};

// Waits until the server holds no normal client but the one asking.
void wait_for_no_other_clients(RedisServer& redis) {
    // Gives up after 500 polls of 20 ms, about 10 seconds.
    for (int i = 0; i < 500; ++i) {
        std::string list = *redis.cmd({"CLIENT", "LIST", "TYPE", "normal"}).text();
        // CLIENT LIST writes one line per client, and the asking connection is listed too, so a
        // single newline means that the others are gone.
        if (std::count(list.begin(), list.end(), '\n') <= 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // FAIL returns from this helper only; the caller goes on and still resets the timeout.
    FAIL() << "the server kept its idle clients";
}

const Drop drops[] = {
    {"restart", [](RedisServer& redis) { redis.restart(); }},
    {"idle timeout",
     [](RedisServer& redis) {
         // The server now closes clients that stay idle for more than a second, which the pooled
         // connections do while the helper polls.
         redis.cmd({"CONFIG", "SET", "timeout", "1"});
         wait_for_no_other_clients(redis);
         // 0 turns idle closing off again; the server is shared, so the setting would otherwise
         // reach the connections of later tests.
         redis.cmd({"CONFIG", "SET", "timeout", "0"});
     }},
    {"client kill",
     [](RedisServer& redis) {
         // SKIPME yes spares the connection that sends the command, so the reply can still arrive.
         redis.cmd({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
     }},
};

TEST_F(StoreTest, IdleConnectionsTheServerDroppedAreReplacedBeforeUse) {
    for (const auto& drop : drops) {
        SCOPED_TRACE(drop.name);
        // A new store for each kind of drop, so no connection from the previous pass is in its
        // pool.
        Store s(redis_->settings());
        // Three connections in the pool: three commands at once.
        std::vector<std::thread> callers;
        // BLPOP on a missing list blocks for 0.2 seconds. The calls overlap and need a connection
        // each; quick commands could finish one after another on the same one.
        for (int i = 0; i < 3; ++i)
            callers.emplace_back([&] { s.command({"BLPOP", "nothing", "0.2"}); });
        for (auto& t : callers) t.join();
        drop.apply(*redis_);
        int failed = 0;
        // No failure is tolerated, not even on the first command after the drop, in contrast to
        // the restart test above, which allows one.
        for (int i = 0; i < 4; ++i) {
            try {
                s.set("k", std::to_string(i));
                if (s.get("k") != std::to_string(i)) ++failed;
                s.transaction({{"INCR", "n"}});
                if (s.pipeline({{"GET", "k"}, {"PING"}}).size() != 2) ++failed;
            } catch (const StoreError& e) {
                ADD_FAILURE() << e.what();
                ++failed;
            }
        }
        EXPECT_EQ(failed, 0);
        // One INCR in each of the four rounds: replacing a dead connection neither lost nor
        // repeated a transaction.
        EXPECT_EQ(s.get("n"), "4");
        // The next kind of drop counts from zero again.
        s.del("n");
    }
}

TEST(StoreFailures, DeadServerIsAClearErrorNamingTheServer) {
    StoreSettings settings;
    settings.port = testbed::free_port();
    Store s(settings);
    try {
        s.get("k");
        FAIL() << "nothing listens";
    } catch (const StoreError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("127.0.0.1:" + std::to_string(settings.port)), std::string::npos)
            << what;
        EXPECT_NE(what.find("connect"), std::string::npos) << what;
    }
}

TEST(StoreFailures, StalledServerFailsWithinTheCommandTimeout) {
    RedisServer redis;
    StoreSettings settings = redis.settings();
    settings.command_timeout = std::chrono::milliseconds(300);
    Store s(settings);
    s.set("k", "v");
    redis.pause();
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(s.get("k"), StoreError);
    auto waited = std::chrono::steady_clock::now() - start;
    redis.resume();
    // Bounded: the call came back instead of hanging on the stalled server.
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_EQ(s.get("k"), "v");

    // A command that went out before the stall fails, and the server, once it goes on,
    // runs it once: nothing sent it a second time.
    s.set("n", "0");
    redis.pause();
    EXPECT_THROW(s.incr("n"), StoreError);
    redis.resume();
    for (int i = 0; i < 1500 && s.get("n") == "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.get("n"), "1");
}

TEST(StoreFailures, LargePipelineIntoAConnectionTheServerClosedFailsThatCallOnly) {
    // Writing to a connection that the peer has reset raises SIGPIPE, which by default ends the
    // process. With the signal ignored the write returns an error, which can become a StoreError.
    process::ignore_broken_pipes();  // as the program does at start
    RedisServer redis;
    // A bare connection instead of a store, so that no pool can replace it before the pipeline is
    // written.
    Connection c(redis.settings());
    std::string id = *c.command({"CLIENT", "ID"}).text();
    redis.cmd({"CLIENT", "KILL", "ID", id});
    // Far more than the socket buffers hold: the writes go on after the server's reset.
    const std::string big(16 << 20, 'x');
    std::vector<Command> commands;
    // Four values of 16 MiB each, 64 MiB in all.
    for (int i = 0; i < 4; ++i) commands.push_back({"SET", "big" + std::to_string(i), big});
    EXPECT_THROW(c.pipeline(commands), StoreError);
    EXPECT_TRUE(c.broken());
    // A fresh store shows that the server itself still answers and that the first SET never took
    // effect.
    EXPECT_EQ(Store(redis.settings()).get("big0"), std::nullopt);
}

TEST(StoreFailures, PasswordIsCheckedAndNeverShown) {
    RedisServer redis(std::string("s3cret-Pw"));
    struct Case {
        std::optional<std::string> password;
        bool works;
    } cases[] = {
        {std::string("s3cret-Pw"), true}, {std::string("wrong-Pw"), false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        StoreSettings settings = redis.settings();
        settings.password = c.password;
        Store s(settings);
        if (c.works) {
            s.set("k", "v");
            EXPECT_EQ(s.get("k"), "v");
            continue;
        }
        try {
            // Construction contacts nothing, so a refused or absent password surfaces at the first
            // command.
            s.get("k");
            FAIL() << "refused password must fail";
        } catch (const StoreError& e) {
            std::string what = e.what();
            // Neither the server's own password nor the one that was tried may appear.
            EXPECT_EQ(what.find("s3cret-Pw"), std::string::npos) << what;
            EXPECT_EQ(what.find("wrong-Pw"), std::string::npos) << what;
            EXPECT_NE(what.find(std::to_string(redis.port())), std::string::npos) << what;
        }
    }
}

using testbed::occurrences;

TEST(StoreVersion, OlderThanSevenIsNamedInOneError) {
    struct Case {
        const char* info;
        const char* named;  // the version the ERROR names; none for no ERROR
    };
    // The version ends at the line break or at the end of the text, as in the 6.9.255 row. A
    // version that is no number is reported as well.
    const Case cases[] = {
        {"# Server\r\nredis_version:6.2.14\r\nredis_git_sha1:00000000\r\n", "6.2.14"},
        {"# Server\r\nredis_version:5.0.7\r\nredis_mode:standalone\r\n", "5.0.7"},
        {"redis_version:6.9.255", "6.9.255"},
        {"redis_version:unstable\r\n", "unstable"},
        {"# Server\r\nredis_version:7.0.0\r\n", nullptr},
        {"# Server\r\nredis_version:7.0.15\r\nredis_mode:standalone\r\n", nullptr},
        {"redis_version:7.2.4\r\n", nullptr},
        {"redis_version:10.0.1\r\n", nullptr},                 // numbers, not texts, are compared
        {"# Server\r\nredis_git_sha1:00000000\r\n", nullptr},  // no version to name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        // Created anew for each row, so the text holds the output of that row alone.
        testbed::StderrCapture err;
        report_redis_version("127.0.0.1:6371", c.info);
        std::string text = err.text();
        if (c.named == nullptr) {
            // Nothing at all may be written, not merely no ERROR.
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_EQ(occurrences(text, "ERROR:"), 1u) << text;
        EXPECT_NE(text.find("ERROR:root:redis on 127.0.0.1:6371 is version " +
                            std::string(c.named) + "; kel-maes needs Redis 7.0 or newer"),
                  std::string::npos)
            << text;
    }
}

TEST(StoreVersion, CheckAsksTheServerAndNeverFails) {
    RedisServer redis;
    RedisServer locked(std::string("s3cret-Pw"));
    StoreSettings nobody;
    nobody.port = testbed::free_port();
    StoreSettings no_password = locked.settings();
    // Same server as `locked`, but without the password it refuses to answer.
    no_password.password.reset();
    // This machine's redis is 7.0 or newer; a store that cannot be asked is left alone.
    for (const StoreSettings& settings :
         {redis.settings(), locked.settings(), no_password, nobody}) {
        SCOPED_TRACE(settings.port);
        testbed::StderrCapture err;
        EXPECT_NO_THROW(check_redis_version(settings));
        EXPECT_EQ(err.text(), "");
    }
    // The silence above would also result if no version were ever found, so this shows that one
    // can be read from a real server's INFO text.
    EXPECT_TRUE(redis_version(*redis.cmd({"INFO", "server"}).text()).has_value());
}

TEST(StoreFactory, MainStoreIsLoopback6371WithoutPassword) {
    // Reads the settings only; no command is sent, so no server has to run on that port.
    auto s = build_broker();
    EXPECT_EQ(s->settings().host, "127.0.0.1");
    EXPECT_EQ(s->settings().port, 6371);
    EXPECT_FALSE(s->settings().password.has_value());
}

}  // namespace

namespace {

TEST(StoreConnection, SentCommandsGoOutBeforeARead) {
    RedisServer redis;
    Connection sub(redis.settings());
    // Each awaited reply would never come were the command left unsent; 30 s tells the two
    // apart however slow the machine.
    sub.send({"SUBSCRIBE", "news"});
    auto confirm = sub.read(std::chrono::seconds(30));
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->strings(), (std::vector<std::string>{"subscribe", "news", "1"}));
    EXPECT_FALSE(sub.read(std::chrono::milliseconds(50)));  // nothing more: no value, still usable
    redis.cmd({"PUBLISH", "news", "hello"});
    auto msg = sub.read(std::chrono::seconds(30));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->strings(), (std::vector<std::string>{"message", "news", "hello"}));
}

}  // namespace
