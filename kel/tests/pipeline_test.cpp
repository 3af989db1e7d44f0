#include <gtest/gtest.h>

#include <vanta/kel/pipeline.hpp>

#include "testbed/redis_server.hpp"
#include "testbed/scripted_server.hpp"

using namespace vanta::kel;

namespace {

class PipelineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { redis_ = new testbed::RedisServer(); }
    static void TearDownTestSuite() {
        delete redis_;
        redis_ = nullptr;
    }
    void SetUp() override { redis_->cmd({"FLUSHALL"}); }
    static testbed::RedisServer* redis_;
};
testbed::RedisServer* PipelineTest::redis_ = nullptr;

TEST_F(PipelineTest, RepliesInQueueOrderWithTransactionsAsOneReply) {
    Store store(redis_->settings());
    Pipeline p;
    EXPECT_EQ(p.add({"SET", "a", "1"}), 0u);
    // Both commands take a single place in the queue, so the next entry gets index 2, not 3.
    EXPECT_EQ(p.add_transaction({{"INCR", "a"}, {"GET", "a"}}), 1u);
    EXPECT_EQ(p.add({"GET", "missing"}), 2u);
    EXPECT_EQ(p.size(), 3u);
    const auto replies = p.send(store);
    EXPECT_TRUE(p.empty());
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].str, "OK");
    ASSERT_EQ(replies[1].type, Reply::Type::Array);
    // Entry 0 stored 1, so INCR gives the integer 2 and the GET after it reads the string "2".
    EXPECT_EQ(replies[1].elements.at(0).integer, 2);
    EXPECT_EQ(replies[1].elements.at(1).str, "2");
    EXPECT_TRUE(replies[2].is_nil());
    // What was sent stays readable, for texts that name a key.
    EXPECT_EQ(p.sent(0), (Command{"SET", "a", "1"}));
    // For a transaction, only its first command is given back.
    EXPECT_EQ(p.sent(1), (Command{"INCR", "a"}));
    EXPECT_EQ(p.sent(2), (Command{"GET", "missing"}));
}

// An error reply raises, naming the command and the server but no key or value, unless the
// command was queued as one that may fail; the commands before and after it still ran.
TEST_F(PipelineTest, ErrorPolicy) {
    Store store(redis_->settings());
    store.set("text", "not a number");
    struct Case {
        const char* name;
        Pipeline::OnError on_error;
        bool transaction;
        const char* raised;  // nullptr: the error reply comes back
    } cases[] = {
        {"command", Pipeline::OnError::Raise, false, "redis INCR on "},
        {"command that may fail", Pipeline::OnError::Return, false, nullptr},
        {"transaction", Pipeline::OnError::Raise, true, "redis MULTI/EXEC on "},
        {"transaction that may fail", Pipeline::OnError::Return, true, nullptr},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that values left by the previous one cannot satisfy the checks
        // at the end of the loop.
        store.del(std::vector<std::string>{"before", "after"});
        Pipeline p;
        p.add({"SET", "before", "1"});
        if (c.transaction)
            p.add_transaction({{"SET", "inside", "1"}, {"INCR", "text"}}, c.on_error);
        else
            p.add({"INCR", "text"}, c.on_error);
        p.add({"SET", "after", "1"});
        if (c.raised) {
            try {
                p.send(store);
                ADD_FAILURE() << c.name << " did not raise";
            } catch (const StoreError& e) {
                const std::string what = e.what();
                // rfind from position 0 matches only at the start, so this tests for a prefix.
                EXPECT_EQ(what.rfind(c.raised, 0), 0u) << c.name << ": " << what;
                EXPECT_NE(what.find(store.server()), std::string::npos) << what;
                EXPECT_EQ(what.find("text"), std::string::npos) << what;
            }
        } else {
            const auto replies = p.send(store);
            ASSERT_EQ(replies.size(), 3u) << c.name;
            // This holds for the transaction too: its entry comes back as the error itself, not as
            // an array containing it.
            EXPECT_EQ(replies[1].type, Reply::Type::Error) << c.name;
            EXPECT_NE(replies[1].str.find("not an integer"), std::string::npos) << replies[1].str;
        }
        EXPECT_EQ(store.get("before"), "1") << c.name;
        EXPECT_EQ(store.get("after"), "1") << c.name;
    }
}

TEST_F(PipelineTest, SendTogetherToleratesOnlyTheListedCommands) {
    Store store(redis_->settings());
    store.set("text", "x");
    // The flags go by position and a command beyond the list counts as false. Here INCR is first
    // and tolerated; in the swapped call below it is second, so it raises.
    auto replies = send_together(store, {{"INCR", "text"}, {"GET", "text"}}, {true});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].type, Reply::Type::Error);
    EXPECT_EQ(replies[1].str, "x");
    EXPECT_THROW(send_together(store, {{"GET", "text"}, {"INCR", "text"}}, {true}), StoreError);
}

// Nothing queued: nothing is sent, so not even an unreachable store fails.
TEST(PipelineEmpty, SendsNothing) {
    StoreSettings settings;
    settings.port = testbed::free_port();
    Store store(settings);
    Pipeline p;
    EXPECT_TRUE(p.send(store).empty());
    p.add({"PING"});
    // The same store fails once something is queued, which proves that the empty send above never
    // contacted it.
    EXPECT_THROW(p.send(store), StoreError);
}

}  // namespace

namespace {

// Posted commands are carried out while the caller goes on; their replies come later, in
// queue order, and the store's other commands meanwhile take other connections.
TEST_F(PipelineTest, PostedRepliesComeLater) {
    Store store(redis_->settings());
    Pipeline p;
    p.add({"SET", "a", "1"});
    p.add_transaction({{"INCR", "a"}, {"GET", "a"}});
    p.post(store);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(store.incr("b"), 1);
    const auto replies = p.receive();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].str, "OK");
    EXPECT_EQ(replies[1].elements.at(1).str, "2");
    EXPECT_EQ(p.sent(1), (Command{"INCR", "a"}));
    // The connection went back to the pool with nothing in flight.
    EXPECT_EQ(store.get("missing"), std::nullopt);
}

// An exchange whose replies are never read closes its connection: the next command does not
// read them as its own.
TEST_F(PipelineTest, UnreadRepliesAreNotTakenByTheNextCommand) {
    Store store(redis_->settings());
    store.set("a", "before");
    {
        Store::Exchange unread(store, {{"SET", "a", "after"}, {"GET", "a"}});
        unread.send();
    }
    EXPECT_EQ(store.get("missing"), std::nullopt);
    EXPECT_EQ(store.incr("n"), 1);
}

}  // namespace
