// Error events: the failover tests in their order, the 999 counter, the switching lock
// and the walk through the input groups.
#include "loop_fixture.hpp"

namespace vanta::kel::maes::test {
namespace {

TEST_F(LoopTest, FailoverDecisions) {
    struct Case {
        const char* name;
        long long sensitivity;
        std::optional<std::string> counter;
        const char* failover;
        bool locked;
        bool pull_based;
        bool switches;
        std::optional<std::string> counter_after;
        const char* log;  // a line that must be there, or "" for none
    };
    const Case cases[] = {
        {"failover disabled", 1, "5", "disabled", false, false, false, "5", ""},
        {"sensitivity 3, no counter", 3, std::nullopt, "enabled", false, false, true, "999",
         "INFO:root:ch c group switching start"},
        {"sensitivity 3, counter 2", 3, "2", "enabled", false, false, false, "2", ""},
        {"sensitivity 3, counter 3", 3, "3", "enabled", false, false, true, "999", ""},
        {"sensitivity 1, counter 0", 1, "0", "enabled", false, false, true, "999", ""},
        {"sensitivity 1000 after a switch", 1000, "999", "enabled", false, false, false, "999", ""},
        {"lock held", 1, std::nullopt, "enabled", true, false, false, "999",
         "INFO:root:ch c group switching in progress"},
        {"lock held, pull-based", 1, std::nullopt, "enabled", true, true, false, "999", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redis.cmd({"FLUSHALL"});
        auto ch = channel("c", 9, "wep", true, {1, 2}, c.sensitivity);
        ch.record["failover"] = c.failover;
        if (c.pull_based) {
            ch.pack["is_pull_based"] = true;
            ch.pack["packetizer"] = "vex2";
        }
        core.put(ch);
        set("ch:c:group", "1");
        set("ch:c:health", "");
        if (c.counter) set("switchingSensibilityError:c", *c.counter);
        if (c.locked) set("ch:c:switching", "1");
        std::size_t before = posts(wep_adapter, "c").size();
        testbed::StderrCapture err;
        error("c");
        std::string text = err.text();
        EXPECT_FALSE(exists("ch:c:health"));  // the marker goes on every error event
        EXPECT_EQ(get("switchingSensibilityError:c"), c.counter_after);
        EXPECT_EQ(posts(wep_adapter, "c").size(), before + (c.switches ? 1 : 0));
        EXPECT_EQ(get("ch:c:group"), c.switches ? "2" : "1");
        if (*c.log) {
            EXPECT_THAT(text, HasSubstr(c.log));
        }
        if (c.pull_based) {
            EXPECT_THAT(text, Not(HasSubstr("group switching")));
        }
        if (c.switches) {
            EXPECT_GT(ttl("ch:c:switching"), 25);
            EXPECT_LE(ttl("ch:c:switching"), 30);
        }
        EXPECT_THAT(text, Not(HasSubstr("event error")));
        // A failover never records the channel as a notice does.
        EXPECT_FALSE(exists("ch:c"));
        EXPECT_FALSE(exists("ch:c:pipes"));
    }
}

TEST_F(LoopTest, ErrorEventsWalkTheGroupsAndWrapRound) {
    core.put(channel("v", 4, "vex", true, {1, 2, 3}));
    notice("v");
    ASSERT_EQ(get("ch:v:group"), "1");
    std::vector<std::string> walk;
    for (int i = 0; i < 4; ++i) {
        redis.cmd({"DEL", "ch:v:switching"});  // the lock has expired
        error("v");
        walk.push_back(get("ch:v:group").value_or("-"));
        // The rules file carries the new group's input only.
        EXPECT_EQ(rule_camera_ids(),
                  std::vector<std::string>{std::to_string(400 + std::stoi(walk.back()) - 1)});
        EXPECT_GT(ttl("ch:v:switching"), 55);  // the vex client's 60 s
    }
    EXPECT_EQ(walk, (std::vector<std::string>{"2", "3", "1", "2"}));
    // With the lock held, the next error event finds a switch in progress.
    error("v");
    EXPECT_EQ(get("ch:v:group"), "2");
}

TEST_F(LoopTest, StoredGroupOutsideTheValidOnesMovesToTheLeast) {
    core.put(channel("w", 2, "wep", true, {2, 4}));
    for (const char* stored : {"", "junk", "7"}) {  // missing, not a number, above all
        redis.cmd({"DEL", "ch:w:switching"});
        if (*stored)
            set("ch:w:group", stored);
        else
            redis.cmd({"DEL", "ch:w:group"});
        error("w");
        EXPECT_EQ(get("ch:w:group"), "2") << stored;
    }
}

TEST_F(LoopTest, NoOtherGroupPublishesWithoutInputs) {
    core.put(channel("w", 3, "wep", true, {2}));
    set("ch:w:group", "2");
    testbed::StderrCapture err;
    error("w");
    EXPECT_THAT(err.text(), HasSubstr("DEBUG:root:next group is unhealthy"));
    EXPECT_EQ(get("ch:w:group"), "0");
    EXPECT_GT(ttl("ch:w:switching"), 25);
    auto bodies = posts(wep_adapter, "w");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["in"], json::array());
    EXPECT_FALSE(bodies[0]["pipes"][0].contains("vinput"));
    // At the next switch the stored 0 is below 2: back to group 2.
    redis.cmd({"DEL", "ch:w:switching"});
    error("w");
    EXPECT_EQ(get("ch:w:group"), "2");
    EXPECT_EQ(posts(wep_adapter, "w").back()["in"].size(), 1u);
}

TEST_F(LoopTest, NoValidGroupAtAll) {
    auto ch = channel("w", 3, "wep", true, {0});
    ch.inputs[0]["type"] = "webrtc";
    core.put(ch);
    error("w");  // no stored group: 0 is stored and group 0's inputs are assigned
    EXPECT_EQ(get("ch:w:group"), "0");
    EXPECT_EQ(posts(wep_adapter, "w").back()["in"].size(), 1u);
    redis.cmd({"DEL", "ch:w:switching"});
    testbed::StderrCapture err;
    error("w");  // stored 0 equals the choice: no inputs
    EXPECT_THAT(err.text(), HasSubstr("next group is unhealthy"));
    EXPECT_EQ(posts(wep_adapter, "w").back()["in"], json::array());
}

TEST_F(LoopTest, MalformedFailoverStateEndsTheEvent) {
    auto ch = channel("w", 3, "wep", true, {1, 2}, 3);
    core.put(ch);
    set("switchingSensibilityError:w", "many");
    testbed::StderrCapture err;
    error("w");
    EXPECT_THAT(err.text(), HasSubstr("ERROR:root:event error switching error counter of w"));
    ch.record.erase("failover");
    core.put(ch);
    error("w");
    EXPECT_TRUE(posts(wep_adapter, "w").empty());
}

}  // namespace
}  // namespace vanta::kel::maes::test
