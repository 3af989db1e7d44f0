// Uids that the event loop refuses where they enter: in an event's channel name, in a
// channel record of the core API and in the core API's channel list. A refused uid gets one
// WARNING line naming its source and is never part of a key, an event or a request.
#include "loop_fixture.hpp"
#include "testbed/hidden_parts.hpp"
#include "testbed/log_lines.hpp"

namespace vanta::kel::maes::test {
namespace {

// Every uid here is refused; a well-formed uid around it behaves as before.
std::vector<std::string> bad_uids() {
    std::vector<std::string> uids = {
        "w1:switching", "x:sv:debug", "w1 x",   "w1\nERROR:root:FORGED3 notice",
        "w1\t",         "",           "w1\x7f", "w1\xc2\xa0",
    };
    for (auto& uid : testbed::hidden_or_overlong_parts()) uids.push_back(std::move(uid));
    return uids;
}
const std::vector<std::string> BAD_UIDS = bad_uids();

std::size_t lines_with(const std::string& text, const std::string& part) {
    return testbed::count_containing(text, part);
}

TEST_F(LoopTest, RecordWithABadUidIsRefused) {
    core.put(channel("w1", 1, "wep"));
    for (const std::string& uid : BAD_UIDS) {
        SCOPED_TRACE(dump_line(json(uid)).substr(0, 40));
        redis.cmd({"FLUSHALL"});
        redis.cmd({"SET", "ch:w1:switching", "1", "EX", "30"});
        json record = core.channel("w1")->record;
        record["uid"] = uid;
        core.script_get("/channels/w1", testbed::json_answer(record));
        wep_adapter.clear_log();
        for (const char* kind : {"notice", "error"}) {
            testbed::StderrCapture err;
            event(std::string("ev:1:sv:") + kind + ":ch:w1");
            const std::string text = err.text();
            EXPECT_EQ(lines_with(text, "WARNING:root:refused uid"), 1u) << text;
            EXPECT_EQ(lines_with(text, "from the core API's record of channel w1"), 1u) << text;
            // Beside the debug lines of the event, that line is all.
            EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
                      lines_with(text, "DEBUG:root:") + 1)
                << text;
        }
        // Only the lock stays, as it was; nothing was published.
        EXPECT_EQ(redis.cmd({"KEYS", "*"}).elements.size(), 1u);
        EXPECT_EQ(get("ch:w1:switching"), "1");
        EXPECT_GT(ttl("ch:w1:switching"), 0);
        EXPECT_TRUE(wep_adapter.requests().empty());
    }
    // The same channel with its own uid is published as ever.
    core.unscript_get("/channels/w1");
    notice("w1");
    EXPECT_EQ(posts(wep_adapter, "w1").size(), 1u);
    EXPECT_TRUE(exists("ch:w1"));
}

TEST_F(LoopTest, EventChannelWithABadUidIsRefused) {
    for (const char* channel : {"ev:1:sv:notice:ch:a b", "ev:1:sv:error:ch:a\tb",
                                "ev:1:sv:notice:ch:a\nb c", "ev:1:sv:error:ch:\xfe"}) {
        testbed::StderrCapture err;
        event(channel);
        EXPECT_EQ(lines_with(err.text(), "WARNING:root:refused uid"), 1u) << err.text();
        EXPECT_EQ(lines_with(err.text(), "from the event channel ev:1:sv:"), 1u) << err.text();
        EXPECT_EQ(("\n" + err.text()).find("\nERROR:root:"), std::string::npos) << err.text();
    }
    EXPECT_TRUE(core.requests().empty());
    EXPECT_TRUE(redis.cmd({"KEYS", "*"}).elements.empty());
}

TEST_F(LoopTest, ChannelListRecordsWithBadUidsAreSkipped) {
    json list = json::array();
    list.push_back(channel("w1", 1, "wep").record);
    for (const std::string& uid : BAD_UIDS) {
        json record = channel("w1", 2, "wep").record;
        record["uid"] = uid;
        list.push_back(record);
    }
    list.push_back(channel("w2", 3, "wep").record);
    core.script_get("/channels", testbed::json_answer(list));
    Connection bus(redis.settings());
    bus.command({"PSUBSCRIBE", "ev:*"});  // answered by its confirmation
    testbed::StderrCapture err;
    event("ev:1:sv:notice:ep:wep");
    EXPECT_EQ(lines_with(err.text(), "WARNING:root:refused uid"), BAD_UIDS.size()) << err.text();
    EXPECT_EQ(lines_with(err.text(), "from the core API's channel list"), BAD_UIDS.size());
    EXPECT_EQ(("\n" + err.text()).find("\nERROR:root:"), std::string::npos) << err.text();
    // The well-formed channels before and after them are answered as ever, and nothing else.
    std::vector<std::string> keys;
    for (const auto& k : redis.cmd({"KEYS", "*"}).elements) keys.push_back(k.str);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"switchingSensibilityError:w1",
                                              "switchingSensibilityError:w2"}));
    std::vector<std::string> events;
    while (auto r = bus.read(std::chrono::milliseconds(300)))
        if (r->elements.size() == 4) events.push_back(r->elements[2].str);
    EXPECT_EQ(events, (std::vector<std::string>{"ev:1:sv:error:ch:w1", "ev:1:sv:error:ch:w2"}));
}

}  // namespace
}  // namespace vanta::kel::maes::test
