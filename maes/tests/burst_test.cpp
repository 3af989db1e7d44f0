// Many events waiting at once: their order, and that handling them together leaves the
// store, the rules file and the adapters as handling them one at a time does, with one
// rules-file write and one reload for the publications that waited together.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <vanta/kel/maes/waiting_events.hpp>

#include "loop_fixture.hpp"

namespace vanta::kel::maes::test {
namespace {

qim::Event pmessage(const std::string& channel) {
    return qim::Event{"pmessage", "ev:*", channel, "refresh"};
}
qim::Event notice_event(const std::string& uid) {
    return pmessage("ev:1:sv:notice:ch:" + uid);
}
qim::Event error_event(const std::string& uid) {
    return pmessage("ev:1:sv:error:ch:" + uid);
}

// The order in which waiting events are handed out: arrival order, a notice taking the
// place of its channel's last waiting notice, an error going ahead of other channels'
// events with the events of its own channel before it.
TEST(WaitingEventsTest, Order) {
    struct Case {
        const char* name;
        std::vector<std::string> arrived;  // n:<uid>, e:<uid> or a channel as it is
        std::vector<std::string> handed_out;
        std::vector<bool> urgent;
    };
    const Case cases[] = {
        {"arrival order", {"n:a", "n:b", "e:c"}, {"e:c", "n:a", "n:b"}, {true, false, false}},
        {"later notice replaces the earlier",
         {"n:a", "n:b", "n:a"},
         {"n:b", "n:a"},
         {false, false}},
        {"no notice replaces one before an error",
         {"n:a", "e:a", "n:a"},
         {"n:a", "e:a", "n:a"},
         {true, true, false}},
        {"error brings its channel's events along",
         {"n:a", "n:b", "n:c", "e:b", "n:d"},
         {"n:b", "e:b", "n:a", "n:c", "n:d"},
         {true, true, false, false, false}},
        {"errors keep their order",
         {"n:a", "e:b", "n:c", "e:a", "e:b"},
         {"e:b", "n:a", "e:a", "e:b", "n:c"},
         {true, true, true, true, false}},
        {"other events are never moved or merged",
         {"ev:1:sv:debug", "ev:1:sv:notice:ep:vex", "ev:1:sv:debug", "e:a"},
         {"e:a", "ev:1:sv:debug", "ev:1:sv:notice:ep:vex", "ev:1:sv:debug"},
         {true, false, false, false}},
    };
    auto event_of = [](const std::string& s) {
        if (s.rfind("n:", 0) == 0) return notice_event(s.substr(2));
        if (s.rfind("e:", 0) == 0) return error_event(s.substr(2));
        return pmessage(s);
    };
    auto name_of = [](const qim::Event& e) -> std::string {
        const Classified c = classify(e);
        switch (c.kind) {
            case EventKind::ChannelNotice:
                return "n:" + c.name;
            case EventKind::ChannelError:
                return "e:" + c.name;
            default:
                return e.channel;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingEvents waiting;
        for (const auto& a : c.arrived) waiting.add(event_of(a));
        EXPECT_EQ(waiting.size(), c.handed_out.size());
        std::vector<std::string> out;
        std::vector<bool> urgent;
        while (!waiting.empty()) {
            auto next = waiting.take();
            out.push_back(name_of(next.event));
            urgent.push_back(next.urgent);
        }
        EXPECT_EQ(out, c.handed_out);
        EXPECT_EQ(urgent, c.urgent);
    }
}

TEST(WaitingEventsTest, Rounds) {
    WaitingEvents waiting;
    waiting.add(notice_event("a"), 0);
    waiting.add(notice_event("b"), 1);
    waiting.add(notice_event("a"), 1);  // takes the place of round 0's
    waiting.add(error_event("c"), 2);
    EXPECT_EQ(waiting.oldest_round(), 1u);
    EXPECT_EQ(waiting.take().round, 2u);
    EXPECT_EQ(waiting.oldest_round(), 1u);
    EXPECT_EQ(waiting.take().event.channel, "ev:1:sv:notice:ch:b");
    EXPECT_EQ(waiting.take().round, 1u);
    EXPECT_TRUE(waiting.empty());
    EXPECT_THROW(waiting.take(), std::logic_error);
}

class BurstTest : public LoopTest {
protected:
    // Everything the loop leaves behind: the store's keys (strings with their values, sets
    // with their members; expiring keys by their presence), the rules file, and what each
    // adapter was last told of each channel (a repeated notice that waited behind its
    // first is handled once).
    struct Outcome {
        std::map<std::string, std::string> keys;
        std::string rules;
        std::map<std::string, std::string> adapter_requests;
        std::size_t reloads = 0;
    };
    Outcome outcome(std::size_t reloads_before) {
        Outcome o;
        for (const auto& key : redis.cmd({"KEYS", "*"}).strings()) {
            const std::string type = redis.cmd({"TYPE", key}).text().value_or("");
            std::string value;
            if (type == "string") value = get(key).value_or("");
            // A health record carries the wall-clock second it was written in, which the
            // two runs need not share.
            if (type == "string" && key.ends_with(":status")) {
                json record = parse_json(value);
                record.erase("updated_at");
                value = dump_line(record);
            }
            if (type == "set") {
                auto members = redis.cmd({"SMEMBERS", key}).strings();
                std::sort(members.begin(), members.end());
                for (const auto& m : members) value += m + "\n";
            }
            if (type == "zset")
                for (const auto& m : redis.cmd({"ZRANGE", key, "0", "-1"}).strings())
                    value += m + "\n";
            o.keys[key] = type + " " + value + (ttl(key) >= 0 ? " (expires)" : "");
        }
        o.rules = read_text(rules_path);
        for (const auto& [name, adapter] : adapters)
            for (const auto& r : adapter->requests())
                o.adapter_requests[name + r.path] = r.method + " " + r.body;
        o.reloads = media.reloads() - reloads_before;
        return o;
    }
    void start_afresh() {
        redis.cmd({"FLUSHALL"});
        std::ofstream(rules_path) << dump_indented(vex::rules_template(), 4);
        adapters.clear_logs();
        core.clear_log();
    }
    // Refresh requests of the checker wait for these channels.
    void mark_refreshing(const std::vector<std::string>& uids) {
        for (const auto& uid : uids) redis.cmd({"SET", "ch:" + uid + ":refreshing", "1"});
    }
    std::vector<std::string> channel_gets() {
        std::vector<std::string> uids;
        for (const auto& r : core.requests())
            if (r.path.rfind("/channels/", 0) == 0 && r.path.find('/', 10) == std::string::npos)
                uids.push_back(r.path.substr(10));
        return uids;
    }
};

// A refresh burst with every kind of channel notice: live and idle media-server channels,
// adapter channels, one the catalogue no longer knows, one whose publication fails in the
// middle of its rules, and notices repeated while the first still waits.
TEST_F(BurstTest, ManyWaitingNoticesGiveWhatOneAtATimeGives) {
    std::vector<std::string> uids;
    for (int i = 0; i < 12; ++i) {
        uids.push_back("v" + std::to_string(i));
        core.put(channel(uids.back(), 100 + i, i % 3 == 0 ? "vex2" : "vex", true, {1, 2}));
    }
    core.put(channel("idle", 200, "vex", false));
    core.put(channel("w", 201, "wep", true, {2, 1}));
    core.put(channel("f", 202, "fep", true, {1}));
    testbed::CoreChannel bad = channel("bad", 203, "vex", true, {1});
    bad.pack.erase("hls");  // fails after the channel's old entries are taken out
    core.put(bad);
    uids.insert(uids.end(), {"idle", "w", "f", "bad", "gone"});

    std::vector<qim::Event> events;
    for (const auto& uid : uids) events.push_back(notice_event(uid));
    for (const char* again : {"v0", "w", "v7", "bad", "v0"}) events.push_back(notice_event(again));

    // One at a time.
    mark_refreshing(uids);
    std::size_t before = media.reloads();
    for (const auto& e : events) loop->guarded_dispatch(e, *broker);
    const Outcome one_at_a_time = outcome(before);
    // Every media-server event but the two failed publications.
    ASSERT_EQ(one_at_a_time.reloads, 17u);

    // All waiting together.
    start_afresh();
    mark_refreshing(uids);
    before = media.reloads();
    testbed::StderrCapture err;
    loop->handle_waiting(events, *broker);
    const Outcome together = outcome(before);

    EXPECT_EQ(together.keys, one_at_a_time.keys);
    EXPECT_EQ(together.rules, one_at_a_time.rules);
    EXPECT_EQ(together.adapter_requests, one_at_a_time.adapter_requests);
    EXPECT_EQ(together.reloads, 1u);
    EXPECT_FALSE(together.keys.count("ch:v3:refreshing"));
    EXPECT_THAT(err.text(), ::testing::HasSubstr("ERROR:root:event error"));
    // Each repeated notice was handled once, at its last place.
    auto gets = channel_gets();
    EXPECT_EQ(std::count(gets.begin(), gets.end(), "v0"), 1);
    EXPECT_EQ(gets.back(), "v0");
}

// A second burst finds the rules file as the loop wrote it at the end of the first; every
// publication of it, its first included, reaches the file.
TEST_F(BurstTest, BurstAfterTheLoopsOwnWriteLosesNoPublication) {
    std::vector<qim::Event> first, second;
    for (int i = 0; i < 8; ++i) {
        const std::string uid = "v" + std::to_string(i);
        core.put(channel(uid, 100 + i, "vex", true, {1, 2}));
        (i < 4 ? first : second).push_back(notice_event(uid));
    }
    second.push_back(notice_event("v0"));

    std::size_t before = media.reloads();
    for (const auto* burst : {&first, &second})
        for (const auto& e : *burst) loop->guarded_dispatch(e, *broker);
    const Outcome one_at_a_time = outcome(before);

    start_afresh();
    before = media.reloads();
    loop->handle_waiting(first, *broker);
    loop->handle_waiting(second, *broker);
    const Outcome together = outcome(before);
    EXPECT_EQ(together.rules, one_at_a_time.rules);
    EXPECT_EQ(together.keys, one_at_a_time.keys);
    EXPECT_EQ(together.reloads, 2u);
}

// Notices that reached the loop's subscription before the connection was dropped are all
// handled; the failure of the bus is raised once they are.
TEST_F(BurstTest, NoticesReadBeforeTheSubscriptionDropsAreAllHandled) {
    std::vector<std::string> uids;
    for (int i = 0; i < 40; ++i) {
        uids.push_back("v" + std::to_string(i));
        core.put(channel(uids.back(), 100 + i, "vex", true, {1}));
    }
    qim::Broker subscribed(settings.broker);
    for (const auto& pattern : loop->subscription_patterns()) subscribed.psubscribe(pattern);
    std::vector<Command> publishes;
    for (const auto& uid : uids) publishes.push_back({"PUBLISH", "ev:1:sv:notice:ch:" + uid, "1"});
    redis.cmd({"PING"});  // the subscriptions are in place before the notices go out
    Store(redis.settings()).pipeline(publishes);
    redis.cmd({"CLIENT", "KILL", "TYPE", "pubsub"});

    const std::size_t before = media.reloads();
    EXPECT_NO_THROW(loop->handle_waiting({}, subscribed));
    for (const auto& uid : uids) EXPECT_TRUE(exists("ch:" + uid + ":pipes")) << uid;
    EXPECT_EQ(rules()["SyncResponse"]["HttpOriginApps"]["apps"].size(), uids.size() + 1);
    EXPECT_EQ(media.reloads() - before, 1u);
    EXPECT_FALSE(exists("unsettled_channels"));
}

// What a loop that died leaves behind is mended by the next one once it has subscribed:
// the channels of events it had read but not settled are published again, and refresh
// requests it had taken (or that came while none listened) are forgotten, so that the
// checker asks again.
TEST_F(BurstTest, NextLoopMendsWhatADeadOneLeft) {
    std::vector<std::string> uids;
    for (int i = 0; i < 6; ++i) {
        uids.push_back("v" + std::to_string(i));
        core.put(channel(uids.back(), 100 + i, "vex", true, {1}));
        // The dead loop had stored the channel as published, but not yet written its rules.
        set("ch:" + uids.back() + ":pipes", "[]");
        redis.cmd({"SADD", "channels", uids.back()});
    }
    core.put(channel("gone", 300, "vex", true, {1}));
    json ch = json::object();
    {
        // "gone" is in the rules file, and its removal was read but not written.
        qim::Event notice = notice_event("gone");
        loop->guarded_dispatch(notice, *broker);
        ASSERT_EQ(rule_camera_ids().size(), 1u);
        core.remove("gone");
    }
    for (const auto& uid : uids) redis.cmd({"SADD", "unsettled_channels", uid});
    redis.cmd({"SADD", "unsettled_channels", "gone"});
    mark_refreshing({"v0", "never-seen", "gone"});

    const std::size_t before = media.reloads();
    loop->resume(*broker);
    for (const auto& key : {"ch:v0:refreshing", "ch:never-seen:refreshing", "ch:gone:refreshing"})
        EXPECT_FALSE(exists(key)) << key;
    EXPECT_FALSE(exists("unsettled_channels"));
    json doc = rules();
    std::vector<std::string> apps;
    for (const auto& app : doc["SyncResponse"]["HttpOriginApps"]["apps"])
        apps.push_back(app["name"].get<std::string>());
    std::vector<std::string> expected = uids;
    expected.insert(expected.begin(), "liven");
    EXPECT_THAT(apps, ::testing::UnorderedElementsAreArray(expected));
    EXPECT_EQ(media.reloads() - before, 1u);
}

// A batch whose write fails (no room for the rules file) is not lost: its channels stay
// unsettled, and the loop writes them between events once there is room again.
TEST_F(BurstTest, BatchWhoseWriteFailedIsWrittenOnceThereIsRoom) {
    std::vector<qim::Event> events;
    std::vector<std::string> uids;
    for (int i = 0; i < 8; ++i) {
        uids.push_back("v" + std::to_string(i));
        core.put(channel(uids.back(), 100 + i, "vex", true, {1, 2}));
        events.push_back(notice_event(uids.back()));
    }
    std::size_t before = media.reloads();
    for (const auto& e : events) loop->guarded_dispatch(e, *broker);
    const Outcome one_at_a_time = outcome(before);

    start_afresh();
    const std::string start = read_text(rules_path);
    settings.pending_retry = std::chrono::milliseconds(0);
    EventLoop retrying(settings, endpoint_clients(vex.get(), clients));
    before = media.reloads();
    testing::internal::CaptureStdout();
    {
        // Every file of the process stops growing (a capture of the log would too).
        testbed::FileSizeLimit full(start.size());
        retrying.handle_waiting(events, *broker);
        retrying.retry_pending(*broker);  // still no room
    }
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("vex is down?"));
    EXPECT_EQ(read_text(rules_path), start);
    EXPECT_EQ(redis.cmd({"SCARD", "unsettled_channels"}).integer,
              static_cast<long long>(uids.size()));
    EXPECT_EQ(media.reloads(), before);

    retrying.retry_pending(*broker);
    EXPECT_FALSE(vex->pending());
    const Outcome together = outcome(before);
    EXPECT_EQ(together.rules, one_at_a_time.rules);
    EXPECT_EQ(together.keys, one_at_a_time.keys);
    EXPECT_EQ(together.reloads, 1u);
}

// An error event that arrives behind many notices is handled before the notices of other
// channels, after its own channel's, and its switch is published at once.
TEST_F(BurstTest, ErrorEventGoesAheadOfWaitingNotices) {
    std::vector<qim::Event> events;
    for (int i = 0; i < 10; ++i) {
        const std::string uid = "v" + std::to_string(i);
        core.put(channel(uid, 100 + i, "vex", true, {1, 2}));
        events.push_back(notice_event(uid));
    }
    core.put(channel("w", 300, "wep", true, {1, 2}));
    set("ch:w:group", "1");
    events.push_back(error_event("w"));
    events.push_back(error_event("v4"));

    const std::size_t before = media.reloads();
    std::atomic<std::size_t> reloads_at_switch{0};
    wep_adapter.on_request([&](const testbed::LoggedRequest& r) {
        if (r.method == "POST") reloads_at_switch = media.reloads() - before;
    });
    loop->handle_waiting(events, *broker);

    EXPECT_EQ(channel_gets(), (std::vector<std::string>{"w", "v4", "v4", "v0", "v1", "v2", "v3",
                                                        "v5", "v6", "v7", "v8", "v9"}));
    auto switched = posts(wep_adapter, "w");
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0]["in"][0]["group"], 2);
    EXPECT_EQ(get("ch:w:group"), "2");
    EXPECT_EQ(reloads_at_switch, 0u);  // nothing of the notices was held back for it
    // v4's notice and error, then the other notices.
    EXPECT_EQ(media.reloads() - before, 2u);
}

// A lone event is published at once, through the loop's own subscription.
TEST_F(BurstTest, LoneNoticeIsPublishedAtOnce) {
    core.put(channel("v1", 1, "vex", true, {1}));
    std::atomic<bool> stop{false};
    std::thread running([&] { loop->run([&] { return stop.load(); }); });
    eventually([&] { return redis.cmd({"PUBSUB", "NUMPAT"}).integer >= 6; });
    redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:v1", "refresh"});
    eventually([&] { return media.reloads() != 0; });
    stop = true;
    running.join();
    EXPECT_EQ(media.reloads(), 1u);
    EXPECT_THAT(rule_camera_ids(), ::testing::Contains("100"));
}

// A removal that arrives alone is written into the media server's rules and reloaded
// before the adapters are told, as it always was: an adapter that is slow to answer its
// DELETE must not hold the media server's side back.
TEST_F(BurstTest, LoneRemovalReachesTheMediaServerBeforeTheAdapters) {
    core.put(channel("v1", 1, "vex", true, {1}));
    std::atomic<bool> stop{false};
    std::thread running([&] { loop->run([&] { return stop.load(); }); });
    eventually([&] { return redis.cmd({"PUBSUB", "NUMPAT"}).integer >= 6; });
    redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:v1", "refresh"});
    eventually([&] { return media.reloads() == 1; });
    std::atomic<long> reloads_at_delete{-1};
    wep_adapter.on_request([&](const testbed::LoggedRequest& r) {
        if (r.method == "DELETE") reloads_at_delete = static_cast<long>(media.reloads());
    });
    core.remove("v1");
    redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:v1", "refresh"});
    eventually([&] { return reloads_at_delete.load() != -1 && media.reloads() == 2; });
    stop = true;
    running.join();
    EXPECT_EQ(reloads_at_delete.load(), 2);
    EXPECT_THAT(rule_camera_ids(), ::testing::Not(::testing::Contains("100")));
}

// A removal that arrives alone while another event is being handled is, like any lone
// event, written into the media server's rules and reloaded before the adapters are told.
TEST_F(BurstTest, RemovalArrivingAloneBehindAnotherEventIsNotHeld) {
    core.put(channel("v1", 1, "vex", true, {1}));
    core.put(channel("v2", 2, "vex", true, {1}));
    notice("v2");
    core.remove("v2");
    qim::Broker subscribed(settings.broker);
    for (const auto& pattern : loop->subscription_patterns()) subscribed.psubscribe(pattern);
    redis.cmd({"PING"});
    // The removal is published while v1's notice is handled, behind its last core-API read.
    core.on_request([&](const testbed::LoggedRequest& r) {
        if (r.path == "/channels/1/streams/in") redis.cmd({"PUBLISH", "ev:1:sv:notice:ch:v2", "1"});
    });
    std::atomic<long> reloads_at_delete{-1};
    const std::size_t before = media.reloads();
    wep_adapter.on_request([&](const testbed::LoggedRequest& r) {
        if (r.method == "DELETE") reloads_at_delete = static_cast<long>(media.reloads() - before);
    });
    subscribed.waiting();  // the confirmations
    loop->handle_waiting({notice_event("v1")}, subscribed);
    EXPECT_EQ(reloads_at_delete.load(), 2);
    EXPECT_EQ(media.reloads() - before, 2u);
    EXPECT_THAT(rule_camera_ids(), ::testing::Not(::testing::Contains("200")));
}

}  // namespace
}  // namespace vanta::kel::maes::test
