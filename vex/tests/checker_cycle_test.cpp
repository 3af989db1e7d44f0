// Whole checker cycles against real redis-servers (the second with a password), the
// media-server stand-in with real MPEG-TS segments, and real or fake ffprobe.
#include <functional>
#include <sstream>

#include "checker_harness.hpp"

namespace vanta::kel::vex {
namespace {

using namespace test;

// One channel "ch1" with pipes p1 and p2, one camera input, both streams served at the
// HLS origin with media sequence 100, and one ABR group.
json pipe_list(const std::vector<std::string>& names) {
    // Scenario does not derive from the harness, so channel() below reaches the harness's helper
    // through this free function.
    return test::CheckerHarness::pipe_list(names);
}

// Everything the media server and the main store hold before a cycle, as plain data: nothing is
// served or stored until CycleTest::serve() takes it. A case starts from channel() and changes the
// one field it is about.
struct Scenario {
    std::vector<json> apps;
    std::vector<json> groups;
    // Present in every scenario unless replaced; a cycle that gets far enough stores it as
    // st:11:bitrate with the value 5000.
    std::vector<testbed::Camera> cameras{{11, 5000}};
    std::vector<HlsStream> hls;
    std::vector<std::pair<std::string, json>> pipes;  // stored under ch:<uid>:pipes
    // When false, serve() gives an empty object as the input status, so the 'Cameras' key itself
    // is absent and the cycle fails on looking it up.
    bool cameras_listed = true;

    // The healthy baseline. Cases reach the streams by position, hls[0] for p1 and hls[1] for p2,
    // so the order here must stay. Both start at media sequence 100, which leaves no gap between
    // the ABR members.
    static Scenario channel() {
        Scenario s;
        s.apps = {testbed::output_application("ch1", {OutputStream{"p1"}, OutputStream{"p2"}})};
        s.groups = {testbed::abr_group("ch1", {"p1", "p2"})};
        s.hls = {HlsStream{"ch1", "p1", 100}, HlsStream{"ch1", "p2", 100}};
        s.pipes = {{"ch1", pipe_list({"p1", "p2"})}};
        return s;
    }
};

// The members are public because the functions in the case table work on the fixture from outside,
// through a CycleTest&. The usual order is serve(), run_cycle(), then checks on the result fields.
class CycleTest : public test::CheckerHarness {
public:
    // Pipe lists are only added, never removed: keys left by an earlier scenario stay in the
    // store, so a test that serves a second one has to flush first.
    void serve(const Scenario& s) {
        testbed::StatusDocuments docs;
        docs.input_status = s.cameras_listed ? testbed::input_status(s.cameras) : json::object();
        docs.output_settings = testbed::output_settings(s.groups);
        docs.output_status = s.apps;
        testbed::serve_status(media.manage(), docs);
        for (const auto& stream : s.hls) testbed::serve_hls_stream(media.hls(), stream);
        for (const auto& [uid, list] : s.pipes) store_pipes(uid, list);
    }
    // Arranges ch1 as a pull-based channel with one input, stream 21, in group 0. A positive
    // `cached_ttl` leaves a bit rate in the store with that many seconds to live; 0 leaves none,
    // so there is nothing to reuse. The other two arguments are what the fake ffprobe prints and
    // its exit status.
    void idle_pull_member(long long cached_ttl, const std::string& probe_out, int probe_status) {
        auto s = settings();
        s.ffprobe = dir.fake_program("ffprobe", probe_out, probe_status);
        // The checker is made from these settings, so the fake program has to be in them before
        // this call.
        make_checker(s);
        sadd_b8("pull_based_channels", "ch1");
        // Only the ABR group names ch1; no application or HLS stream is given. The channel is
        // therefore configured but not running, which is what makes the cycle treat it as idle and
        // look at its input.
        Scenario sc;
        sc.groups = {testbed::abr_group("ch1", {"p1"})};
        serve(sc);
        set("ch:ch1:group", "0");
        // The vslot p1 matches the pipe of the ABR group. The address carries a user and a
        // password so that the failing probe can show that they are masked in the log.
        main_store.cmd(
            {"ZADD", "ch:ch1:streams:0", "1",
             R"({"id": 21, "active": true, "uri": "rtmp://user:pw@src/live", "vslot": ["p1"]})"});
        // 700 differs from the 896 a successful fake probe reports, so the value found afterwards
        // tells whether the cache or the probe supplied it.
        if (cached_ttl > 0) set_ex("st:21:bitrate", "700", cached_ttl);
    }

    // What the cycle did.
    std::vector<std::pair<std::string, std::string>> events;
    // The pauses of the last cycle in seconds, in order: {4} after a normal cycle, {30, 4} after a
    // failed one, {60, 4} when no channels are configured.
    std::vector<long long> paused;
    std::size_t reloads = 0;
    std::string log_text;

    // Runs one cycle and replaces the results of the one before, so a test with several cycles
    // must check or copy them between calls.
    void run_cycle() {
        // Must exist before the cycle: Redis does not keep published messages for later
        // subscribers. It also affects the outcome, since a refresh request counts as pending only
        // if somebody receives it.
        BusListener bus(main_store.settings());
        LogLines log(log::Level::Debug);
        // The difference from this count gives the reloads of this cycle alone.
        const std::size_t before = media.reloads();
        checker->cycle();
        events = bus.take();
        paused = pause_seconds();
        reloads = media.reloads() - before;
        log_text = log.text();
    }
    // The match must run up to the end of a line, so a line that continues after the given text
    // does not count. Its start is not anchored.
    bool logged(const std::string& line) const {
        return log_text.find(line + "\n") != std::string::npos;
    }
    // Each comparison adds 0 or 1; an event on the channel with another message is not counted.
    int error_events(const std::string& uid) const {
        int n = 0;
        for (const auto& [channel, message] : events)
            n += channel == "ev:1:sv:error:ch:" + uid && message == "unhealthy";
        return n;
    }
};

struct CycleCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::function<void(CycleTest&)> arrange;
    std::function<void(CycleTest&)> verify;
};

// The parameter is added in a class of its own, so the TEST_F tests below can use CycleTest
// without one.
class CycleTable : public CycleTest, public ::testing::WithParamInterface<CycleCase> {};

// The common outcome of a first cycle that fails before measuring: a longer pause ahead of the
// usual one, the target still at its starting -1, and no playlist or segment asked for.
void expect_failed_cycle(CycleTest& t) {
    EXPECT_TRUE(t.logged("INFO:root:No VEX Channels or VEX is Offline")) << t.log_text;
    EXPECT_EQ(t.paused, (std::vector<long long>{30, 4}));
    EXPECT_EQ(t.checker->target(), -1);
    EXPECT_EQ(t.media.hls().requests().size(), 0u);
}

// `vcodec` is a parameter because a stream with an empty video codec is stored as "none", while
// its other two metrics stay as usual.
void expect_metrics(CycleTest& t, const std::string& pipe, const std::string& vcodec = "H264") {
    const std::string prefix = "ch:ch1:st:" + pipe + ":";
    EXPECT_EQ(t.get(prefix + "bitrate"), "1500000");
    EXPECT_EQ(t.get(prefix + "acodec"), "AAC");
    EXPECT_EQ(t.get(prefix + "vcodec"), vcodec);
    for (const char* k : {"bitrate", "acodec", "vcodec"}) {
        // Redis answers a negative TTL for a missing key and for one without an expiry, so this
        // checks both that the key exists and that it will run out.
        EXPECT_GT(t.ttl(prefix + k), 0);
        EXPECT_LE(t.ttl(prefix + k), METRIC_TTL);
    }
}

const CycleCase kCycleCases[] = {
    {"MediaServerDown", [](CycleTest& t) { t.media.stop(); },
     [](CycleTest& t) {
         expect_failed_cycle(t);
         // This case never calls serve(), so not even a pipe list is stored, and any key here
         // would have been written by the failed cycle.
         EXPECT_TRUE(t.keys().empty());
     }},
    {"NoCameras",
     [](CycleTest& t) {
         auto s = Scenario::channel();
         s.cameras_listed = false;
         t.serve(s);
     },
     [](CycleTest& t) {
         expect_failed_cycle(t);
         // The text after the logger prefix is the message of the JSON library's own exception, so
         // a change of its wording would show up here.
         EXPECT_TRUE(
             t.logged("INFO:root:[json.exception.out_of_range.403] key 'Cameras' not found"))
             << t.log_text;
         // The one key is what serve() stored itself; the failed cycle added no bit rate, metric
         // or verdict.
         EXPECT_EQ(t.keys(), std::vector<std::string>{"ch:ch1:pipes"});
     }},
    {"EmptyAbr",
     [](CycleTest& t) {
         auto s = Scenario::channel();
         s.groups = {};
         t.serve(s);
     },
     [](CycleTest& t) {
         EXPECT_TRUE(t.logged("DEBUG:root:none channels configured"));
         EXPECT_EQ(
             t.events,
             (std::vector<std::pair<std::string, std::string>>{{"ev:1:sv:notice:ep:vex", "1"}}));
         EXPECT_EQ(t.paused, (std::vector<long long>{60, 4}));
         EXPECT_FALSE(t.exists("ch:ch1:status"));
         // The application is still listed although no group is, so its metrics are stored even
         // when there is no channel to judge.
         expect_metrics(t, "p1");
     }},
    {"OneChannelHealthy", [](CycleTest& t) { t.serve(Scenario::channel()); },
     [](CycleTest& t) {
         EXPECT_EQ(t.checker->target(), 0);
         EXPECT_EQ(t.paused, (std::vector<long long>{4}));
         expect_metrics(t, "p1");
         expect_metrics(t, "p2");
         EXPECT_EQ(t.get("st:11:bitrate"), "5000");
         EXPECT_LE(t.ttl("st:11:bitrate"), METRIC_TTL);
         EXPECT_EQ(t.health("ch1"), "healthy");
         EXPECT_TRUE(t.events.empty());
         EXPECT_EQ(t.reloads, 0u);
         EXPECT_TRUE(t.logged("DEBUG:root:output_streams: {\"ch1\": [\"p1\", \"p2\"]}"))
             << t.log_text;
         // The target was measured: both playlists were read.
         EXPECT_EQ(t.media.hls().count("GET", "/ch1/p1/chunks.m3u8"), 1u);
         EXPECT_EQ(t.media.hls().count("GET", "/ch1/p2/chunks.m3u8"), 1u);
     }},
    {"VideoMissing",
     [](CycleTest& t) {
         auto s = Scenario::channel();
         OutputStream p1{"p1"};
         p1.vcodec = "";
         s.apps = {testbed::output_application("ch1", {p1, OutputStream{"p2"}})};
         t.serve(s);
     },
     [](CycleTest& t) {
         EXPECT_TRUE(t.logged("INFO:root:ch ch1 p1 video not found"));
         expect_metrics(t, "p1", "none");
         // p2 is in order, but for a channel outside the forgiving set one pipe without video is
         // enough. The single event below comes with that verdict, where a desync gives two.
         EXPECT_EQ(t.health("ch1"), "unhealthy");
         EXPECT_EQ(t.error_events("ch1"), 1);
     }},
    {"AudioVideoFourSecondsApart",
     [](CycleTest& t) {
         auto s = Scenario::channel();
         s.hls[0].segment = testbed::audio_late_segment(4);
         t.serve(s);
     },
     [](CycleTest& t) {
         EXPECT_TRUE(t.logged("INFO:root:ch ch1 p1 audio/video is out of sync"));
         EXPECT_FALSE(t.logged("INFO:root:ch ch1 p2 audio/video is out of sync"));
         EXPECT_EQ(t.health("ch1"), "unhealthy");
         // Once from the desync handling, once from the unhealthy verdict.
         EXPECT_EQ(t.error_events("ch1"), 2);
         // ch1 is not in the forgiving set, so no resync is tried: neither an attempt counter nor
         // a reload.
         EXPECT_FALSE(t.exists("ch:ch1:reloading"));
         EXPECT_EQ(t.reloads, 0u);
     }},
    {"AudioVideoThreeSecondsApart",
     [](CycleTest& t) {
         auto s = Scenario::channel();
         // Together with the case of four seconds this pins the limit from both sides: 3 is still
         // in sync, 4 is not.
         s.hls[0].segment = testbed::audio_late_segment(3);
         t.serve(s);
     },
     [](CycleTest& t) {
         EXPECT_EQ(t.log_text.find("out of sync"), std::string::npos);
         EXPECT_EQ(t.health("ch1"), "healthy");
         EXPECT_TRUE(t.events.empty());
     }},
    {"AbrSequences100And103",
     [](CycleTest& t) {
         auto s = Scenario::channel();
         // A gap of 103 - 100 = 3 is out of sequence; the next case shows that 102 - 100 = 2 is
         // still accepted.
         s.hls[1].media_sequence = 103;
         t.serve(s);
     },
     [](CycleTest& t) {
         EXPECT_TRUE(t.logged("INFO:root:ch ch1 ABR streams out of sequence sync: [100, 103]"));
         // Both pipes drop out of the channel's list, not just the one ahead, while the channel
         // keeps its entry.
         EXPECT_TRUE(t.logged("DEBUG:root:output_streams: {\"ch1\": []}")) << t.log_text;
         EXPECT_EQ(t.health("ch1"), "unhealthy");
         EXPECT_EQ(t.error_events("ch1"), 2);
     }},
    {"AbrSequences100And102",
     [](CycleTest& t) {
         auto s = Scenario::channel();
         s.hls[1].media_sequence = 102;
         t.serve(s);
     },
     [](CycleTest& t) {
         EXPECT_EQ(t.log_text.find("out of sequence sync"), std::string::npos);
         EXPECT_EQ(t.health("ch1"), "healthy");
     }},
    {"ForgivingWithAttemptsLeft",
     [](CycleTest& t) {
         t.sadd_b8("forgiving_health_channels", "ch1");
         auto s = Scenario::channel();
         s.hls[0].segment = testbed::audio_late_segment(4);
         t.serve(s);
     },
     [](CycleTest& t) {
         EXPECT_TRUE(t.logged("INFO:root:ch ch1 has desynced streams, trying to resync. [1]"));
         EXPECT_EQ(t.reloads, 1u);
         // The attempt number in the log line is kept in this key, which later cycles count on
         // from.
         EXPECT_EQ(t.get("ch:ch1:reloading"), "1");
         EXPECT_GT(t.ttl("ch:ch1:reloading"), 170);
         // While attempts are left the desync costs the channel neither its verdict nor an error
         // event.
         EXPECT_EQ(t.health("ch1"), "healthy");
         EXPECT_EQ(t.error_events("ch1"), 0);
     }},
    {"ForgivingExhausted",
     [](CycleTest& t) {
         t.sadd_b8("forgiving_health_channels", "ch1");
         t.set_ex("ch:ch1:reloading", "3", 100);  // the limit of two pipes is 3
         auto s = Scenario::channel();
         s.hls[0].segment = testbed::audio_late_segment(4);
         t.serve(s);
     },
     [](CycleTest& t) {
         EXPECT_TRUE(
             t.logged("INFO:root:ch ch1 has desynced streams. Automatic sync recovery failed."));
         EXPECT_EQ(t.reloads, 0u);
         // The attempt is counted, from 3 to 4, but 4 is past the limit of 3, so no reload
         // follows.
         EXPECT_EQ(t.get("ch:ch1:reloading"), "4");
         EXPECT_LE(t.ttl("ch:ch1:reloading"), 100);  // not renewed
         EXPECT_TRUE(t.logged("INFO:root:ch ch1 is healthy but streams p1 are unhealthy"));
         // Losing p1 leaves a forgiving channel healthy, so there is one error event and not the
         // two that an ordinary channel gets for the same desync.
         EXPECT_EQ(t.health("ch1"), "healthy");
         EXPECT_EQ(t.error_events("ch1"), 1);
     }},
    {"PullBasedIdleFreshCache", [](CycleTest& t) { t.idle_pull_member(60, "", 1); },
     [](CycleTest& t) {
         EXPECT_EQ(t.health("ch1"), "healthy");
         // The 60 seconds left are enough for the cached value to be used as it is. The fake probe
         // would have failed, so a needless probe would show here too.
         EXPECT_EQ(t.get("st:21:bitrate"), "700");
         EXPECT_TRUE(t.dir.args_of("ffprobe").empty());  // not probed
         EXPECT_TRUE(t.logged("DEBUG:root:ch ch1 is idle, checking input p1 health"));
         EXPECT_TRUE(t.logged("DEBUG:root:group 0"));
     }},
    {"PullBasedIdleStaleCache",
     [](CycleTest& t) { t.idle_pull_member(10, R"({"streams": [{"bit_rate": "896"}]})", 0); },
     [](CycleTest& t) {
         EXPECT_EQ(t.health("ch1"), "healthy");
         EXPECT_EQ(t.get("st:21:bitrate"), "896");
         // The value had 10 seconds left before the cycle, so more than 80 now means it was
         // written afresh.
         EXPECT_GT(t.ttl("st:21:bitrate"), 80);
         // The program gets the full address, user and password included; only the log masks them.
         EXPECT_EQ(t.dir.args_of("ffprobe").back(), "rtmp://user:pw@src/live");
         EXPECT_TRUE(t.logged("DEBUG:root:bitrate 896"));
     }},
    {"PullBasedIdleFailingProbe", [](CycleTest& t) { t.idle_pull_member(0, "", 1); },
     [](CycleTest& t) {
         EXPECT_EQ(t.health("ch1"), "unhealthy");
         // A failed probe is stored as -1 with a lifetime like that of a good reading, so the
         // failure is cached as well.
         EXPECT_EQ(t.get("st:21:bitrate"), "-1");
         EXPECT_GT(t.ttl("st:21:bitrate"), 80);
         EXPECT_TRUE(t.logged("INFO:root:stream rtmp://***@src/live unhealthy")) << t.log_text;
         // Searches the whole log at Debug level, not only the masked line above.
         EXPECT_EQ(t.log_text.find("user:pw"), std::string::npos);
     }},
};

TEST_P(CycleTable, OneCycle) {
    // GoogleTest makes a new fixture object for each case, so what one case arranges in it does
    // not carry over to the next.
    GetParam().arrange(*this);
    run_cycle();
    GetParam().verify(*this);
}

INSTANTIATE_TEST_SUITE_P(Checker, CycleTable, ::testing::ValuesIn(kCycleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The target walks the output status's entries. An application without pipes is asked
// for once while its request waits for the event loop, again once the loop has handled it
// (and taken the marker away), and in every cycle while no event loop listens.
TEST_F(CycleTest, TargetWalksAndMissingPipesAreRequestedOnceWhilePending) {
    Scenario s;
    s.apps = {testbed::output_application("a", {}), testbed::output_application("b", {}),
              testbed::output_application("c", {})};
    serve(s);
    // An empty list counts as pipe data that is present. Only b has no key at all, so only b is
    // asked for.
    store_pipes("a", json::array());
    store_pipes("c", json::array());
    std::vector<int> targets;
    std::vector<int> refreshes;
    // Reads the events of the latest run_cycle(), so it must be called once after each one.
    auto count_refreshes = [&] {
        int n = 0;
        for (const auto& [channel, message] : events)
            n += channel == "ev:1:sv:notice:ch:b" && message == "refresh";
        refreshes.push_back(n);
    };
    for (int i = 0; i < 5; ++i) {
        if (i == 3) main_store.cmd({"DEL", "ch:b:refreshing"});  // the loop's answer
        run_cycle();
        targets.push_back(checker->target());
        count_refreshes();
        EXPECT_EQ(logged("INFO:root:b: refresh requested by VEX"), refreshes.back() == 1);
    }
    // Three applications, so the target goes 0, 1, 2 and wraps to 0.
    EXPECT_EQ(targets, (std::vector<int>{0, 1, 2, 0, 1}));
    // The requests do not follow the target: b is asked for in the first cycle, while the target
    // is a. The marker then holds back cycles 1 and 2, its removal before cycle 3 brings a second
    // request, and cycle 4 is held back again.
    EXPECT_EQ(refreshes, (std::vector<int>{1, 0, 0, 1, 0}));
    // The marker set in cycle 3 is still there, with an expiry, so a request that is never
    // answered does not stay pending for good.
    EXPECT_GT(ttl("ch:b:refreshing"), 0);
    EXPECT_LE(ttl("ch:b:refreshing"), REFRESH_PENDING_TTL);
    EXPECT_FALSE(exists("ch:a:refreshing"));

    // Nobody receives the request: it is not pending, and the next cycle asks again.
    main_store.cmd({"DEL", "ch:b:refreshing"});
    // Calls the checker directly, because the bus listener in run_cycle() would receive the
    // request and make it pending.
    for (int i = 0; i < 2; ++i) {
        LogLines log(log::Level::Info);
        checker->cycle();
        EXPECT_EQ(log.count("INFO:root:b: refresh requested by VEX"), 1);
        EXPECT_FALSE(exists("ch:b:refreshing"));
    }
}

// A channel whose pipe data is missing (its refresh asked for) is not judged while it
// lasts: its streams were not looked at. A configured channel that the media server does
// not list at all is still judged unhealthy.
TEST_F(CycleTest, ChannelWithoutPipeDataGetsNoVerdict) {
    // ch1 is complete, ch2 is listed and configured but has no pipe list, and ch3 is only
    // configured.
    Scenario s = Scenario::channel();
    s.apps.push_back(testbed::output_application("ch2", {OutputStream{"p1"}, OutputStream{"p2"}}));
    s.groups.push_back(testbed::abr_group("ch2", {"p1", "p2"}));
    s.groups.push_back(testbed::abr_group("ch3", {"p1"}));
    serve(s);
    // With two applications listed, four cycles make each of them the target twice, so the
    // verdicts are seen to hold whichever one is measured.
    for (int i = 0; i < 4; ++i) {
        run_cycle();
        EXPECT_EQ(error_events("ch2"), 0) << i;
        EXPECT_EQ(health("ch2"), "") << i;
        EXPECT_FALSE(exists("ch:ch2:health")) << i;
        EXPECT_EQ(health("ch1"), "healthy") << i;
        EXPECT_EQ(health("ch3"), "unhealthy") << i;
    }

    // Only channels without pipe data: no verdict, and no sign of a media server that
    // has no channels.
    Scenario only = Scenario::channel();
    only.pipes.clear();
    // Removes the pipe list and the verdict of ch1 left by the cycles above; otherwise the channel
    // would still have its data.
    main_store.cmd({"FLUSHALL"});
    serve(only);
    run_cycle();
    EXPECT_FALSE(logged("DEBUG:root:none channels configured")) << log_text;
    // Without the 60 second pause that a cycle with no configured channels takes.
    EXPECT_EQ(paused, (std::vector<long long>{4}));
    EXPECT_EQ(health("ch1"), "");
}

// Applications of the media server whose names cannot be uids are left out of the cycle
// with one WARNING line per document; the channel beside them is checked as ever, and no
// key, event or health record is made for them.
TEST_F(CycleTest, ApplicationsWithBadUidsAreLeftOut) {
    // A colon, which separates the fields of the store's keys; a blank; a line break followed by
    // what looks like a log line of its own; an empty name; and a control character.
    const std::string bad[] = {"cam1:x", "cam1 x", "cam1\nERROR:root:FORGED", "", "cam1\x01"};
    auto s = Scenario::channel();
    for (const auto& uid : bad) {
        s.apps.push_back(testbed::output_application(uid, {OutputStream{"p1"}}));
        s.groups.push_back(testbed::abr_group(uid, {"p1"}));
    }
    serve(s);
    // "x" is what follows the colon in the first bad name. If the name were cut there, the cycle
    // would find this data and leave further keys under ch:x:, which the loop at the end would
    // catch.
    store_pipes("x", pipe_list({"p1"}));
    run_cycle();
    auto lines_with = [&](const std::string& part) {
        return static_cast<int>(testbed::count_containing(log_text, part));
    };
    // Five names, each refused once per document: 5 * 2 = 10.
    EXPECT_EQ(lines_with("WARNING:root:refused uid"), 10) << log_text;
    EXPECT_EQ(lines_with("from the media server's output status"), 5);
    EXPECT_EQ(lines_with("from the media server's output settings"), 5);
    // The line break put in front lets the search also find such a line at the very start of the
    // log.
    EXPECT_EQ(("\n" + log_text).find("\nERROR:root:"), std::string::npos) << log_text;
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(checker->target(), 0);
    expect_metrics(*this, "p1");
    expect_metrics(*this, "p2");
    EXPECT_EQ(health("ch1"), "healthy");
    for (const auto& key : keys())
        EXPECT_TRUE(key.rfind("ch:ch1:", 0) == 0 || key == "ch:x:pipes" || key == "st:11:bitrate")
            << key;
}

// A second store that refuses the password fails the cycle after both management fetches
// and before any bit rate is stored; the password shows nowhere.
TEST_F(CycleTest, SecondStoreRefusesThePassword) {
    auto s = settings();
    s.store_b8.password = "wrufk8egkwaiic9nv3trvvyg6wpcco6khkrr40";
    make_checker(s);
    serve(Scenario::channel());
    run_cycle();
    expect_failed_cycle(*this);
    EXPECT_EQ(media.manage().count("GET", testbed::kOutputStatusPath), 1u);
    EXPECT_FALSE(exists("st:11:bitrate"));
    EXPECT_EQ(log_text.find(test::kB8Password), std::string::npos);
    // Only the beginning of the password is searched for, so a shortened copy in the log would be
    // found too.
    EXPECT_EQ(log_text.find("wrong0password"), std::string::npos);
}

// A plain TEST, as it only compares settings and needs none of the fixture's servers.
TEST(SecondStoreTest, PasswordComesFromTheEnvironment) {
    ::setenv(B8_PASSWORD_ENV, test::kB8Password.c_str(), 1);
    const auto s = b8_store_settings();
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 6378);
    EXPECT_EQ(s.password, test::kB8Password);
    // Default settings read the variable when they are constructed, so it has to be set before
    // that.
    EXPECT_EQ(CheckerSettings().store_b8.password, test::kB8Password);
    EXPECT_EQ(build_broker_b8()->settings().port, 6378);
    ::unsetenv(B8_PASSWORD_ENV);
    // Without the variable there is no password at all, which is not the same as an empty one.
    EXPECT_FALSE(b8_store_settings().password);
}

TEST_F(CycleTest, SecondStoreWorksWithThePasswordOfTheEnvironment) {
    ::setenv(B8_PASSWORD_ENV, test::kB8Password.c_str(), 1);
    auto s = settings();
    // Read while the variable is set. It is removed again before the checker is made, so the
    // password reaches the checker through the settings alone.
    auto from_env = b8_store_settings();
    // The settings from the environment carry the fixed port 6378, while the test's server listens
    // on a port of its own.
    from_env.port = b8_store.port();
    s.store_b8 = from_env;
    ::unsetenv(B8_PASSWORD_ENV);
    make_checker(s);
    serve(Scenario::channel());
    run_cycle();
    EXPECT_EQ(health("ch1"), "healthy");
}

}  // namespace
}  // namespace vanta::kel::vex
