// Channel notices: fetch from the core API, removal on 404, publication through the
// client that the packetizer names, and the store keys of the loop.
#include <algorithm>

#include "loop_fixture.hpp"

namespace vanta::kel::maes::test {
namespace {

TEST_F(LoopTest, LiveChannelIsRecordedAndPublishedThroughItsClient) {
    struct Case {
        const char* packetizer;
        const char* uid;
        long long lock;
    };
    const Case cases[] = {
        {"vex", "v1", 60}, {"vex2", "v2", 60}, {"wep", "w1", 30}, {"fep", "f1", 60}};
    long long id = 10;
    for (const auto& c : cases) {
        core.put(channel(c.uid, ++id, c.packetizer, true, {2, 1, 2}));
        std::size_t reloads = media.reloads();
        notice(c.uid);
        SCOPED_TRACE(c.packetizer);
        EXPECT_EQ(redis.cmd({"SISMEMBER", "channels", c.uid}).integer, 1);
        json stored = parse_json(*get(std::string("ch:") + c.uid));
        EXPECT_TRUE(stored.contains("pack"));
        EXPECT_EQ(stored["out"], DEFAULT_OUTPUTS());
        EXPECT_FALSE(stored.contains("in"));
        // The pipes as fetched, before any input assignment.
        EXPECT_EQ(*get(std::string("ch:") + c.uid + ":pipes"),
                  dump_line(core.channel(c.uid)->pipes));
        EXPECT_GT(ttl(std::string("ch:") + c.uid + ":switching"), c.lock - 5);
        EXPECT_LE(ttl(std::string("ch:") + c.uid + ":switching"), c.lock);
        EXPECT_EQ(get(std::string("ch:") + c.uid + ":group"), "1");  // the least valid group
        std::string base = "/channels/" + std::to_string(id);
        EXPECT_EQ(core.gets(base + "/pack"), 1u);
        EXPECT_EQ(core.gets(base + "/pipes"), 1u);
        EXPECT_EQ(core.gets(base + "/streams/in"), 1u);
        std::string p = c.packetizer;
        if (p.rfind("vex", 0) == 0) {
            EXPECT_EQ(media.reloads(), reloads + 1);
            EXPECT_THAT(rule_camera_ids(), ::testing::Contains(std::to_string(id * 100 + 1)));
        } else {
            auto bodies = posts(adapters.at(p).server(), c.uid);
            ASSERT_EQ(bodies.size(), 1u);
            EXPECT_EQ(bodies[0]["in"].size(), 1u);  // only the chosen group's input
            EXPECT_EQ(bodies[0]["in"][0]["group"], 1);
            EXPECT_EQ(bodies[0]["pipes"][0]["vinput"], id * 100 + 1);
            EXPECT_EQ(bodies[0]["pipes"][0]["vprogram"], "1.256");
            EXPECT_EQ(media.reloads(), reloads);
        }
    }
    // The core API saw the program's own User-Agent.
    EXPECT_EQ(core.requests().front().header("User-Agent"), "kel/2.3");
}

// Walks the stored group through three states: still valid, no longer offered by the channel, and
// unusable as stored.
TEST_F(LoopTest, StoredGroupIsKeptWhileValidAndChosenAnewOtherwise) {
    core.put(channel("w", 5, "wep", true, {1, 2}));
    // Written with an expiry: a rewrite would clear it.
    redis.cmd({"SET", "ch:w:group", "2", "EX", "1000"});
    notice("w");
    EXPECT_EQ(get("ch:w:group"), "2");
    // A remaining expiry shows that the valid group was left alone and not written again with the
    // same value.
    EXPECT_GT(ttl("ch:w:group"), 0);
    EXPECT_EQ(posts(wep_adapter, "w").back()["in"][0]["group"], 2);

    core.put(channel("w", 5, "wep", true, {1, 3}));
    notice("w");
    EXPECT_EQ(get("ch:w:group"), "3");  // 2 is no longer valid: the next one after it
    // The new choice is written by a plain SET, so the expiry of 1000 seconds set above is gone.
    EXPECT_EQ(ttl("ch:w:group"), -1);

    // Neither value has a valid group after it, so the choice starts over at the least one, 1.
    for (const char* stored : {"junk", "9"}) {  // not a number; above every group
        set("ch:w:group", stored);
        notice("w");
        EXPECT_EQ(get("ch:w:group"), "1") << stored;
    }
}

// A channel that is not live is still posted to its client and its record stored, but without
// inputs: they are not fetched, no group is chosen and no lock is set.
TEST_F(LoopTest, ChannelThatIsNotLiveIsPublishedAndSetOff) {
    core.put(channel("off1", 3, "wep", false));
    notice("off1");
    ASSERT_EQ(posts(wep_adapter, "off1").size(), 1u);
    EXPECT_FALSE(posts(wep_adapter, "off1")[0].contains("in"));
    json status = parse_json(*get("ch:off1:status"));
    EXPECT_EQ(status["status"], "off");
    // -1 means the key has no expiry, so the "off" status stays until something overwrites it.
    EXPECT_EQ(ttl("ch:off1:status"), -1);
    EXPECT_TRUE(exists("ch:off1"));
    for (const char* key : {"ch:off1:switching", "ch:off1:pipes", "ch:off1:group"})
        EXPECT_FALSE(exists(key)) << key;
    EXPECT_EQ(core.gets("/channels/3/streams/in"), 0u);
}

TEST_F(LoopTest, UnknownChannelIsRemovedFromEveryClient) {
    // The rules client fails (its rules file is gone), the adapters still get their DELETE.
    std::filesystem::remove(rules_path);
    wep_adapter.script("DELETE", "/epi/channels/gone", Answer{404, "{}"});
    testbed::StderrCapture err;
    notice("gone");
    std::string text = err.text();
    EXPECT_THAT(text, HasSubstr("DEBUG:root:removing channel gone, api returns 404"));
    EXPECT_THAT(text, HasSubstr("ERROR:root:event error"));
    for (const auto& [name, adapter] : adapters)
        EXPECT_EQ(adapter->server().count("DELETE", "/epi/channels/gone"), 1u) << name;
    EXPECT_EQ(redis.cmd({"DBSIZE"}).integer, 0);
}

// Breaks one of the four core API fetches at a time, by status code, by shape or by delay. In each
// case the event must end with a log line and without a POST, so a half-fetched channel is never
// published.
TEST_F(LoopTest, CoreApiAnswersThatEndTheEvent) {
    core.put(channel("c", 4, "wep"));
    struct Case {
        const char* name;
        const char* path;
        Answer answer;
        const char* log;
    };
    const Case cases[] = {
        {"channel 500", "/channels/c", Answer{500, "{}"}, "ERROR:root:core api returning 500"},
        {"channel not JSON", "/channels/c", Answer{200, "<html>"}, "ERROR:root:event error"},
        {"channel a list", "/channels/c", Answer{200, "[]"}, "ERROR:root:event error"},
        {"channel hangs", "/channels/c", Answer{200, "{}", "application/json", {}, true},
         "ERROR:root:event error"},
        {"pack 500", "/channels/4/pack", Answer{500, "{\"error\": \"x\"}"},
         "answered 500 to the pack"},
        {"pack a list", "/channels/4/pack", Answer{200, "[]"}, "not an object"},
        {"pipes an error document", "/channels/4/pipes", Answer{200, "{\"error\": \"x\"}"},
         "not a list"},
        {"pipes 404", "/channels/4/pipes", Answer{404, "[]"}, "answered 404 to the pipes"},
        {"inputs 503", "/channels/4/streams/in", Answer{503, "[]"}, "answered 503 to the inputs"},
        {"inputs delayed past the read time-out", "/channels/4/streams/in",
         Answer{200, "[]", "application/json", std::chrono::milliseconds(1500)}, "event error"},
    };
    for (const auto& c : cases) {
        // An inputs case may leave keys behind, because its pipes were fetched successfully;
        // without the flush they could fail the key check of a later case.
        redis.cmd({"FLUSHALL"});
        core.script_get(c.path, c.answer);
        testbed::StderrCapture err;
        notice("c");
        EXPECT_THAT(err.text(), HasSubstr(c.log)) << c.name;
        EXPECT_TRUE(posts(wep_adapter, "c").empty()) << c.name;
        // Gives the path its normal answer back, so that the next case fails only at its own path.
        core.unscript_get(c.path);
        if (std::string(c.path) != "/channels/4/streams/in") {
            EXPECT_FALSE(exists("ch:c:pipes")) << c.name;  // an error document never lands there
        }
    }
    // The count of one also covers the failed cases above, since the adapter's log is not cleared
    // between them.
    notice("c");  // and the loop goes on with the next event
    EXPECT_EQ(posts(wep_adapter, "c").size(), 1u);
}

// A core API that trickles its answer, or answers with more than the cap: the event ends
// with "event error" naming the request and the limit, within the deadline of the whole
// exchange, and the next event is handled. The answers, padded to 300 bytes at a byte every
// 200 ms, would take a minute were each read waited for on its own; the bound of ten times
// the deadline tells the two apart however slow the machine.
TEST_F(LoopTest, CoreApiThatTricklesOrAnswersTooMuchEndsTheEventOnly) {
    core.put(channel("c", 4, "wep"));
    settings.core_max_body = 64 * 1024;
    EventLoop capped(settings, endpoint_clients(vex.get(), clients));
    auto trickled = [](std::string body) {
        body.resize(std::max<std::size_t>(body.size(), 300), ' ');
        Answer a{200, std::move(body)};
        a.trickle = std::chrono::milliseconds(200);
        return a;
    };
    const std::string base = "GET " + core.base();
    struct Case {
        const char* name;
        const char* path;
        Answer answer;
        std::string log;
    };
    const Case cases[] = {
        {"channel record trickled", "/channels/c", trickled(dump_line(core.channel("c")->record)),
         base + "/channels/c failed: no whole answer within the deadline of 1 s"},
        {"inputs trickled", "/channels/4/streams/in", trickled("[" + std::string(30, ' ') + "]"),
         base + "/channels/4/streams/in failed: no whole answer within the deadline of 1 s"},
        {"pipes over the cap", "/channels/4/pipes",
         Answer{200, "[" + std::string(70000, ' ') + "]"},
         base + "/channels/4/pipes failed: the answer's body is over the cap of 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core.script_get(c.path, c.answer);
        testbed::StderrCapture err;
        const auto start = std::chrono::steady_clock::now();
        capped.guarded_dispatch(qim::Event{"pmessage", "ev:*", "ev:1:sv:notice:ch:c", "1"},
                                *broker);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * settings.core_timeouts.read);
        EXPECT_THAT(err.text(), HasSubstr("ERROR:root:event error " + c.log));
        EXPECT_TRUE(posts(wep_adapter, "c").empty());
        core.unscript_get(c.path);
    }
    capped.guarded_dispatch(qim::Event{"pmessage", "ev:*", "ev:1:sv:notice:ch:c", "1"}, *broker);
    EXPECT_EQ(posts(wep_adapter, "c").size(), 1u);
}

TEST_F(LoopTest, ChannelThatNamesNoClientIsNotPublishedThroughAnother) {
    core.put(channel("w", 1, "wep"));
    core.put(channel("odd", 2, "hls-only"));
    ASSERT_EQ(notice("w"), client("wep"));
    testbed::StderrCapture err;
    notice("odd");
    EXPECT_THAT(err.text(),
                HasSubstr("ERROR:root:event error channel odd has packetizer \"hls-only\""));
    EXPECT_TRUE(posts(wep_adapter, "odd").empty());
    EXPECT_FALSE(exists("ch:odd"));
}

// The slash and the question mark would change the request's path or start a query if they went
// out raw, so they must arrive as %2F and %3F.
TEST_F(LoopTest, EventNamesAreCheckedAndEncoded) {
    core.put(channel("a/b?c", 8, "wep"));
    notice("a/b?c");
    EXPECT_EQ(core.requests().front().path, "/channels/a%2Fb%3Fc");
    EXPECT_EQ(posts(wep_adapter, "a%2Fb%3Fc").size(), 1u);  // the adapter client encodes too
    // Drops the requests made so far, so that the final check speaks only of the two events with
    // an empty name.
    core.clear_log();
    testbed::StderrCapture err;
    notice("");
    event("ev:1:sv:error:ch:");
    EXPECT_THAT(err.text(), HasSubstr("names no channel"));
    EXPECT_TRUE(core.requests().empty());
}

// A pack without the flag must be handled like one that is not pull based: the error event starts
// a group switch, which the log line shows.
TEST_F(LoopTest, PackWithoutPullFlagIsNotPullBased) {
    auto c = channel("np", 6, "vex2");
    c.pack.erase("is_pull_based");
    core.put(c);
    notice("np");
    EXPECT_EQ(media.reloads(), 1u);
    // The notice has just set this lock; it is deleted before the error event is raised.
    redis.cmd({"DEL", "ch:np:switching"});
    testbed::StderrCapture err;
    error("np");
    EXPECT_THAT(err.text(), HasSubstr("INFO:root:ch np group switching start"));
}

// A repeated notice is not skipped as a duplicate: it posts again. Cutting the lock to 5 seconds
// first makes the renewal visible, since an untouched lock could only read 5 or less.
TEST_F(LoopTest, SecondNoticePublishesAgainAndReArmsTheLock) {
    core.put(channel("w", 1, "wep"));
    notice("w");
    redis.cmd({"EXPIRE", "ch:w:switching", "5"});
    notice("w");
    EXPECT_EQ(posts(wep_adapter, "w").size(), 2u);
    EXPECT_GT(ttl("ch:w:switching"), 5);
}

}  // namespace
}  // namespace vanta::kel::maes::test
