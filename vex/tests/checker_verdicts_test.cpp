// The timing step, the synchronisation checks with their desync handling, and the health
// verdicts with the idle-input check, against real redis-servers and the stand-in.
#include <climits>

#include "checker_harness.hpp"

namespace vanta::kel::vex {
namespace {

using namespace test;

class VerdictsTest : public test::CheckerHarness {
public:
    // A checker whose ffprobe prints these packets.
    void probe_prints(const std::string& packets) {
        auto s = settings();
        s.ffprobe = dir.fake_program("ffprobe", R"({"packets": )" + packets + "}");
        make_checker(s);
    }
    TimingData step(const json& pipes, bool pull, int index = 0, int target = 0,
                    const std::string& stname = "p1") {
        auto session = steps()._new_session();
        return steps()._check_stream_timing(
            context(pull ? ChannelSet{"ch1"} : ChannelSet{}, {}, target), *session,
            json{{"app", "ch1"}}, stname, pipes, index);
    }
    static TimingData data(std::set<long long> times, std::set<long long> sequences,
                           std::optional<long long> ref,
                           std::optional<long long> measured_sequence) {
        TimingData d;
        d.times = std::move(times);
        d.sequences = std::move(sequences);
        d.sequence_ref = ref;
        if (measured_sequence)
            d.out.emplace_back(0, TimingRecord{"ch1", "p1", measured_sequence, 1, 1});
        return d;
    }
};

TEST_F(VerdictsTest, WindowsOfOneMeasurement) {
    probe_prints(
        R"([{"codec_type":"video","pts_time":"1.999"},{"codec_type":"audio","pts_time":"5.000"}])");
    testbed::serve_hls_stream(media.hls(), HlsStream{"ch1", "p1", 1200});
    auto d = step(pipe_list({"p1", "p2"}), false);
    EXPECT_EQ(d.times, (std::set<long long>{0, 1, 2, 4, 5, 6}));
    EXPECT_EQ(d.sequences, (std::set<long long>{1199, 1200, 1201}));
    EXPECT_EQ(d.sequence_ref, 1200);
    ASSERT_EQ(d.out.size(), 1u);
    EXPECT_EQ(d.out[0].first, 0u);
    EXPECT_EQ(d.out[0].second.vtime, 1999);

    probe_prints(
        R"([{"codec_type":"video","pts_time":"1.999"},{"codec_type":"audio","pts_time":"4.999"}])");
    EXPECT_EQ(step(pipe_list({"p1"}), false).times, (std::set<long long>{0, 1, 2, 3, 4, 5}));
    probe_prints(R"([{"codec_type":"video","pts_time":"-0.5"}])");
    EXPECT_EQ(step(pipe_list({"p1"}), false).times, (std::set<long long>{-1, 0, 1}));
    // Sequence 0 is a measurement.
    testbed::serve_hls_stream(media.hls(), HlsStream{"ch1", "p1", 0});
    d = step(pipe_list({"p1"}), false);
    EXPECT_EQ(d.sequence_ref, 0);
    EXPECT_EQ(d.sequences, (std::set<long long>{-1, 0, 1}));
}

TEST_F(VerdictsTest, WhatIsMeasured) {
    probe_prints(
        R"([{"codec_type":"video","pts_time":"1.0"},{"codec_type":"audio","pts_time":"1.0"}])");
    testbed::serve_hls_stream(media.hls(), HlsStream{"ch1", "p1", 50});
    // Not the target, no record of the name: nothing, and no store command.
    EXPECT_TRUE(step(pipe_list({"p1"}), false, 1, 0).out.empty());
    EXPECT_TRUE(step(pipe_list({"p2"}), true, 0, 0).out.empty());
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(media.hls().requests().empty());
    // Two records of the name on a channel that is not pull-based: both measured.
    auto d = step(pipe_list({"p1", "p2", "p1"}), false);
    ASSERT_EQ(d.out.size(), 2u);
    EXPECT_EQ(d.out[1].first, 2u);
    EXPECT_EQ(media.hls().count("GET", "/ch1/p1/chunks.m3u8"), 2u);
    // On a pull-based channel the first arms the gate and is measured, the second is not.
    d = step(pipe_list({"p1", "p1"}), true);
    ASSERT_EQ(d.out.size(), 1u);
    EXPECT_EQ(d.out[0].first, 0u);
    // Gate present: nothing measured.
    EXPECT_TRUE(step(pipe_list({"p1"}), true).out.empty());
    // A record without name fails the step.
    EXPECT_THROW(step(json::array({json{{"id", 1}}}), false, 1, 0), std::exception);
}

TEST_F(VerdictsTest, ReferenceIsTheFirstSequenceMeasured) {
    probe_prints("[]");
    int calls = 0;
    media.hls().handle("GET", "/ch1/p1/chunks.m3u8", [&calls](const testbed::LoggedRequest&) {
        if (calls++ == 0) return testbed::Answer{404, ""};
        return testbed::playlist_answer(testbed::media_playlist(9, 1, {"a.ts"}));
    });
    const auto d = step(pipe_list({"p1", "p1"}), false);
    EXPECT_EQ(d.sequence_ref, 9);
    ASSERT_EQ(d.out.size(), 2u);
    EXPECT_FALSE(d.out[0].second.sequence);
}

TEST_F(VerdictsTest, SequenceAtTheEdgeOfTheRangeFailsTheStep) {
    probe_prints("[]");
    media.hls().script("GET", "/ch1/p1/chunks.m3u8",
                       testbed::playlist_answer(testbed::media_playlist(LLONG_MAX, 1, {"a.ts"})));
    EXPECT_THROW(step(pipe_list({"p1"}), false), std::out_of_range);
}

// The gate of a pull-based channel: armed only when the channel is measured, with an
// expiry of int(idle_time x 1.5) seconds, the default for one below a second.
TEST_F(VerdictsTest, TimingGate) {
    struct Case {
        const char* name;
        std::optional<std::string> pack;
        long long expiry;  // 0: the step fails
        bool warning;
    } cases[] = {
        {"no pack", std::nullopt, 450, false},
        {"empty pack text", "", 450, false},
        {"no idle_time", "{}", 450, false},
        {"60", R"({"idle_time": 60})", 90, false},
        {"text 60", R"({"idle_time": "60"})", 90, false},
        {"45", R"({"idle_time": 45})", 67, false},
        {"67.9", R"({"idle_time": 67.9})", 100, false},
        {"0", R"({"idle_time": 0})", 450, true},
        {"-5", R"({"idle_time": "-5"})", 450, true},
        {"null", R"({"idle_time": null})", 0, false},
        {"letters", R"({"idle_time": "abc"})", 0, false},
        {"huge real", R"({"idle_time": 1e300})", 0, false},
        {"huge", R"({"idle_time": 9223372036854775807})", 0, false},
        {"not JSON", "idle", 0, false},
        {"not an object", "[1]", 0, false},
    };
    probe_prints("[]");
    testbed::serve_hls_stream(media.hls(), HlsStream{"ch1", "p1", 5});
    for (const auto& c : cases) {
        main_store.cmd({"FLUSHALL"});
        b8_store.cmd({"FLUSHALL"});
        if (c.pack) b8_store.cmd({"SET", "pack:ch1", *c.pack});
        // Not the target: the gate is left alone.
        step(pipe_list({"p1"}), true, 1, 0);
        EXPECT_FALSE(exists("last_timing_check:ch1")) << c.name;
        LogLines log(log::Level::Warning);
        if (c.expiry == 0) {
            EXPECT_THROW(step(pipe_list({"p1"}), true), std::exception) << c.name;
            EXPECT_FALSE(exists("last_timing_check:ch1")) << c.name;
            continue;
        }
        const auto d = step(pipe_list({"p1"}), true);
        EXPECT_EQ(d.out.size(), 1u) << c.name;
        EXPECT_EQ(get("last_timing_check:ch1"), "") << c.name;
        EXPECT_LE(ttl("last_timing_check:ch1"), c.expiry) << c.name;
        EXPECT_GE(ttl("last_timing_check:ch1"), c.expiry - 2) << c.name;
        EXPECT_EQ(log.containing("WARNING:root:ch ch1: idle_time"), c.warning ? 1 : 0)
            << c.name << log.text();
    }
}

TEST_F(VerdictsTest, PipeSync) {
    struct Case {
        const char* name;
        json pipes;
        json output;
        TimingData data;
        bool forgiving;
        bool expected;
        const char* line;
        std::size_t reloads;
        int errors;
    } cases[] = {
        {"video missing",
         pipe_list({"p1"}),
         json{{"acodec", "AAC"}},
         {},
         false,
         false,
         "ch ch1 p1 video not found",
         0,
         0},
        {"audio missing",
         pipe_list({"p1"}),
         json{{"vcodec", "H264"}},
         {},
         false,
         false,
         "ch ch1 p1 audio not found",
         0,
         0},
        {"no audio carried",
         json::array({pipe_record("p1", 1000, 0)}),
         json{{"vcodec", "H264"}},
         {},
         false,
         true,
         nullptr,
         0,
         0},
        {"not measured",
         pipe_list({"p1", "p2"}),
         json{{"vcodec", "H264"}, {"acodec", "AAC"}},
         {},
         false,
         true,
         nullptr,
         0,
         0},
        {"no record of the name", pipe_list({"p2"}), json::object(), data({0, 5}, {1, 9}, 1, 1),
         false, true, nullptr, 0, 0},
        {"in sync", pipe_list({"p1"}), json{{"vcodec", "H264"}, {"acodec", "AAC"}},
         data({0, 1, 2, 3, 4, 5}, {1199, 1200, 1201}, 1200, 1200), false, true, nullptr, 0, 0},
        {"sequences apart", pipe_list({"p1"}), json{{"vcodec", "H264"}, {"acodec", "AAC"}},
         data({}, {9, 10, 11, 13, 14, 15}, 10, 10), false, false, "ch ch1 p1 is out of sync", 0, 1},
        {"audio/video apart", pipe_list({"p1"}), json{{"vcodec", "H264"}, {"acodec", "AAC"}},
         data({0, 1, 2, 4, 5, 6}, {1199, 1200, 1201}, 1200, 1200), false, false,
         "ch ch1 p1 audio/video is out of sync", 0, 1},
        {"audio/video apart, forgiving", pipe_list({"p1"}),
         json{{"vcodec", "H264"}, {"acodec", "AAC"}},
         data({0, 1, 2, 4, 5, 6}, {1199, 1200, 1201}, 1200, 1200), true, true,
         "ch ch1 p1 audio/video is out of sync", 1, 0},
        // A record without a measurement of its own has no sequence to match the reference.
        {"record not measured", pipe_list({"p1"}), json{{"vcodec", "H264"}, {"acodec", "AAC"}},
         data({0, 1, 2, 4, 5, 6}, {}, 1200, std::nullopt), false, true, nullptr, 0, 0},
    };
    for (auto& c : cases) {
        main_store.cmd({"FLUSHALL"});
        ChannelSet forgiving;
        if (c.forgiving) forgiving.insert("ch1");
        BusListener bus(main_store.settings());
        LogLines log(log::Level::Info);
        const std::size_t before = media.reloads();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(steps()._validate_pipe_sync(context({}, forgiving), json{{"app", "ch1"}}, "p1",
                                              c.pipes, c.output, c.data),
                  c.expected)
            << c.name;
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(log.count(c.line ? std::string("INFO:root:") + c.line : "-"), c.line ? 1 : 0)
            << c.name;
        EXPECT_EQ(media.reloads() - before, c.reloads) << c.name;
        EXPECT_EQ(static_cast<int>(bus.take().size()), c.errors) << c.name;
    }
}

TEST_F(VerdictsTest, DesyncOfAChannelThatIsNotForgiving) {
    BusListener bus(main_store.settings());
    LogLines log(log::Level::Info);
    EXPECT_FALSE(steps()._handle_desync_event(context(), json{{"app", "ch1"}}, 3));
    EXPECT_EQ(
        bus.take(),
        (std::vector<std::pair<std::string, std::string>>{{"ev:1:sv:error:ch:ch1", "unhealthy"}}));
    EXPECT_FALSE(exists("ch:ch1:reloading"));
    EXPECT_EQ(media.reloads(), 0u);
    EXPECT_EQ(log.text(), "");
}

TEST_F(VerdictsTest, DesyncAttemptsOfAForgivingChannel) {
    const json ch = json{{"app", "ch1"}};
    const CycleContext forgiving = context({}, {"ch1"});
    BusListener bus(main_store.settings());
    LogLines log(log::Level::Info);
    ::testing::internal::CaptureStdout();
    for (int n = 1; n <= 3; ++n) {
        EXPECT_TRUE(steps()._handle_desync_event(forgiving, ch, 3));
        EXPECT_EQ(log.count("INFO:root:ch ch1 has desynced streams, trying to resync. [" +
                            std::to_string(n) + "]"),
                  1);
        EXPECT_GT(ttl("ch:ch1:reloading"), 170);
    }
    EXPECT_EQ(media.reloads(), 3u);
    EXPECT_TRUE(bus.take().empty());
    main_store.cmd({"EXPIRE", "ch:ch1:reloading", "50"});
    EXPECT_FALSE(steps()._handle_desync_event(forgiving, ch, 3));
    EXPECT_EQ(log.count("INFO:root:ch ch1 has desynced streams. Automatic sync recovery failed."),
              1);
    EXPECT_LE(ttl("ch:ch1:reloading"), 50);  // not renewed
    EXPECT_EQ(media.reloads(), 3u);
    EXPECT_EQ(bus.take().size(), 1u);
    // After the window the count starts again.
    main_store.cmd({"DEL", "ch:ch1:reloading"});
    EXPECT_TRUE(steps()._handle_desync_event(forgiving, ch, 3));
    EXPECT_EQ(log.count("INFO:root:ch ch1 has desynced streams, trying to resync. [1]"), 2);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Configuração do nimble recarregada com sucesso!"), std::string::npos);
}

TEST_F(VerdictsTest, DesyncCounterNeverLacksAnExpiry) {
    set("ch:ch1:reloading", "7");  // left without expiry by someone else
    EXPECT_FALSE(steps()._handle_desync_event(context({}, {"ch1"}), json{{"app", "ch1"}}, 1));
    EXPECT_EQ(get("ch:ch1:reloading"), "8");
    EXPECT_GT(ttl("ch:ch1:reloading"), 170);
}

// A reload that gets no answer gives up and still counts as an attempt.
TEST_F(VerdictsTest, ReloadWithoutAnswerGivesUp) {
    media.reload_answer(testbed::hanging_answer());
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(steps()._handle_desync_event(context({}, {"ch1"}), json{{"app", "ch1"}}, 1));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Erro ao recarregar configuração: "), std::string::npos) << out;
    EXPECT_EQ(get("ch:ch1:reloading"), "1");
}

TEST(ToleranceTest, Spread) {
    struct Case {
        std::set<long long> values;
        long long tolerance;
        bool expected;
    } cases[] = {{{100, 102}, 2, true},
                 {{100, 103}, 2, false},
                 {{7}, 0, true},
                 {{-1, 1}, 2, true},
                 {{LLONG_MIN, LLONG_MAX}, 2, false},
                 {{LLONG_MAX - 2, LLONG_MAX}, 2, true}};
    for (const auto& c : cases)
        EXPECT_EQ(CheckerSteps::_values_within_tolerance(c.values, c.tolerance), c.expected);
    EXPECT_TRUE(one_run({}));
    EXPECT_TRUE(one_run({LLONG_MAX}));
    EXPECT_TRUE(one_run({9, 10, 11, 12, 13, 14}));
    EXPECT_FALSE(one_run({9, 10, 11, 13, 14, 15}));
    EXPECT_FALSE(one_run({LLONG_MIN, LLONG_MAX}));
}

TEST_F(VerdictsTest, AbrSequenceAgreement) {
    const json ch = json{{"app", "ch1"}};
    auto results = [](std::vector<std::optional<long long>> refs) {
        std::vector<StreamResult> out;
        for (auto r : refs) out.push_back(StreamResult{"p", true, r});
        return out;
    };
    // Nothing to compare: true without touching the store.
    CycleContext dead = context();
    dead.broker = std::make_shared<Store>(test::nowhere());
    EXPECT_TRUE(steps()._validate_abr_group_sync(dead, ch, results({std::nullopt, 100, 100})));
    EXPECT_TRUE(steps()._validate_abr_group_sync(dead, ch, results({100, 102, 101})));
    EXPECT_TRUE(steps()._validate_abr_group_sync(dead, ch, {}));

    LogLines log(log::Level::Info);
    EXPECT_FALSE(
        steps()._validate_abr_group_sync(context(), ch, results({103, 100, std::nullopt})));
    EXPECT_EQ(log.count("INFO:root:ch ch1 ABR streams out of sequence sync: [100, 103]"), 1);
    // The retry limit counts every result: 2 x 3 - 1 = 5.
    ::testing::internal::CaptureStdout();
    set("ch:ch1:reloading", "4");
    const CycleContext forgiving = context({}, {"ch1"});
    EXPECT_TRUE(steps()._validate_abr_group_sync(forgiving, ch, results({103, 100, std::nullopt})));
    EXPECT_FALSE(
        steps()._validate_abr_group_sync(forgiving, ch, results({103, 100, std::nullopt})));
    ::testing::internal::GetCapturedStdout();
}

class HealthTest : public VerdictsTest {
public:
    std::shared_ptr<HealthyStreams> map = std::make_shared<HealthyStreams>();
    ChannelSet forgiving_set, pull_set;
    void evaluate(const json& config) {
        steps()._evaluate_health_status(shared_context(pull_set, forgiving_set),
                                        std::make_shared<const json>(config), map);
    }
};

TEST_F(HealthTest, NothingWithoutOutputSettings) {
    LogLines log;
    auto dead = std::make_shared<CycleContext>(context());
    dead->broker = std::make_shared<Store>(test::nowhere());
    steps()._evaluate_health_status(dead, std::make_shared<const json>(json::object()), map);
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(pause_seconds().empty());
    EXPECT_THROW(evaluate(json{{"RtmpSettings", json::object()}}), std::exception);
    EXPECT_THROW(evaluate(json{{"RtmpSettings", json{{"abr", 5}}}}), std::exception);
}

TEST_F(HealthTest, NoAbrGroup) {
    BusListener bus(main_store.settings());
    LogLines log;
    evaluate(testbed::output_settings({}));
    EXPECT_EQ(log.count("DEBUG:root:none channels configured"), 1);
    EXPECT_EQ(bus.take(),
              (std::vector<std::pair<std::string, std::string>>{{"ev:1:sv:notice:ep:vex", "1"}}));
    EXPECT_EQ(pause_seconds(), std::vector<long long>{60});
    EXPECT_TRUE(keys().empty());
}

TEST_F(HealthTest, Verdicts) {
    forgiving_set = {"f_empty", "f_mixed", "f_none", "f_dup"};
    (*map)["s_ok"] = {"p1", "p2"};
    (*map)["s_one_bad"] = {"p1"};
    (*map)["f_mixed"] = {"p1"};
    (*map)["f_dup"] = {"p1"};
    (*map)["other"] = {"p1"};
    json no_streams = json{{"app", "broken"}};
    evaluate(testbed::output_settings({
        testbed::abr_group("s_ok", {"p1", "p2"}),
        testbed::abr_group("s_empty", {}),
        testbed::abr_group("f_empty", {}),
        testbed::abr_group("s_one_bad", {"p1", "p2"}),
        testbed::abr_group("f_mixed", {"p1", "p2", "p3"}),
        testbed::abr_group("f_none", {"p1"}),
        no_streams,
        testbed::abr_group("f_dup", {"p1", "p2", "p2"}),
        testbed::abr_group("s_elsewhere", {"p1"}, "nowhere"),
        testbed::abr_group("s_under_other", {"p1"}, "other"),
    }));
    struct Case {
        const char* uid;
        const char* verdict;
    } cases[] = {{"s_ok", "healthy"},          {"s_empty", "healthy"},
                 {"f_empty", "unhealthy"},     {"s_one_bad", "unhealthy"},
                 {"f_mixed", "healthy"},       {"f_none", "unhealthy"},
                 {"f_dup", "healthy"},         {"s_elsewhere", "unhealthy"},
                 {"s_under_other", "healthy"}, {"broken", ""}};
    for (const auto& c : cases) EXPECT_EQ(health(c.uid), c.verdict) << c.uid;
}

TEST_F(HealthTest, VerdictLines) {
    forgiving_set = {"f"};
    (*map)["f"] = {"p1"};
    LogLines log;
    evaluate(testbed::output_settings(
        {testbed::abr_group("f", {"p2", "p1", "p3", "p3"}), json{{"app", "broken"}}}));
    EXPECT_EQ(log.count("INFO:root:ch f is healthy but streams p2 p3 p3 are unhealthy"), 1);
    EXPECT_EQ(log.count("DEBUG:root:ch f p1 healthy"), 1);
    EXPECT_EQ(log.count("DEBUG:root:ch f, stream p2 unhealthy"), 1);
    EXPECT_EQ(log.count("ERROR:root:Health evaluation thread failed: "
                        "[json.exception.out_of_range.403] key 'streams' "
                        "not found"),
              1)
        << log.text();
}

TEST_F(HealthTest, IdleMembersOfPullBasedChannels) {
    pull_set = {"pull"};
    (*map)["pull"] = {"p1"};
    LogLines log;
    evaluate(testbed::output_settings(
        {testbed::abr_group("pull", {"p1", "p2"}), testbed::abr_group("push", {"p2"})}));
    // p2 of "pull" is checked (and has no group: unhealthy); p1 and "push" are not.
    EXPECT_EQ(log.count("DEBUG:root:ch pull is idle, checking input p2 health"), 1);
    EXPECT_EQ(log.containing("is idle"), 1);
    EXPECT_EQ(health("pull"), "unhealthy");
    EXPECT_EQ(health("push"), "unhealthy");
}

class IdleInputTest : public VerdictsTest {
public:
    // ffprobe succeeds (bit rate 5) for addresses containing "ok", fails for the others.
    void SetUp() override {
        auto s = settings();
        s.ffprobe = dir.script("ffprobe", R"(for a; do last="$a"; done
echo "$last" >> ')" + dir.file("probed") +
                                              R"('
case "$last" in *ok*) echo '{"streams": [{"bit_rate": "5"}]}';; *) exit 1;; esac)");
        make_checker(s);
        set("ch:ch1:group", "3");
    }
    std::vector<std::string> probed() {
        return testbed::lines_of(testbed::read_text(dir.file("probed")));
    }
    void member(int score, const std::string& text) {
        main_store.cmd({"ZADD", "ch:ch1:streams:3", std::to_string(score), text});
    }
    bool verify(const std::string& pipe = "p1") {
        return steps()._verify_input_stream_health("ch1", pipe, broker());
    }
};

TEST_F(IdleInputTest, GroupValues) {
    member(1, R"({"id": 1, "active": true, "uri": "http://ok/1", "vslot": ["p1"]})");
    for (const char* value : {"", "-1", "3a", " 3"}) {
        set("ch:ch1:group", value);
        LogLines log;
        EXPECT_FALSE(verify()) << value;
        EXPECT_EQ(log.lines().size(), 2u) << value;  // the two first debug lines only
        EXPECT_EQ(log.count(std::string("DEBUG:root:group ") + value), 1) << value;
    }
    main_store.cmd({"DEL", "ch:ch1:group"});
    LogLines log;
    EXPECT_FALSE(verify());
    EXPECT_EQ(log.count("DEBUG:root:group None"), 1);
    EXPECT_TRUE(probed().empty());
    set("ch:ch1:group", "0");
    EXPECT_FALSE(verify());  // the set of group 0 is empty
    EXPECT_TRUE(keys().size() == 2);
}

TEST_F(IdleInputTest, MemberFilterAndProbes) {
    member(1, "not json");
    member(2, R"({"id": 1, "uri": "http://ok/inactive", "vslot": ["p1"]})");
    member(3, R"({"id": 2, "active": false, "uri": "http://ok/off", "vslot": ["p1"]})");
    member(4, R"({"id": 3, "active": true, "uri": "", "vslot": ["p1"]})");
    member(5, R"({"id": 4, "active": true, "uri": "http://ok/other", "vslot": ["p9"]})");
    member(6, R"({"id": 5, "active": true, "uri": "http://user:pw@bad/5", "aslot": ["p1"]})");
    member(7, R"({"id": 6, "active": true, "uri": "http://ok/6", "vslot": ["p1"]})");
    LogLines log;
    EXPECT_TRUE(verify());
    EXPECT_EQ(probed(), (std::vector<std::string>{"http://user:pw@bad/5", "http://ok/6"}));
    EXPECT_EQ(get("st:5:bitrate"), "-1");
    EXPECT_EQ(get("st:6:bitrate"), "5");
    EXPECT_GT(ttl("st:5:bitrate"), 85);
    EXPECT_EQ(log.containing("WARNING:root:Error on reading stream from channel ch1: "), 1);
    EXPECT_EQ(log.count("DEBUG:root:bitrate -1"), 1);
    EXPECT_EQ(log.count("DEBUG:root:bitrate 5"), 1);
    EXPECT_EQ(log.containing("DEBUG:root:streams "), 1);
    EXPECT_EQ(log.containing("DEBUG:root:st: "), 6);
    EXPECT_EQ(log.text().find("user:pw"), std::string::npos) << log.text();
}

// Passwords with ",", ";" or "'", in other members than `uri` and in members stored with
// JSON-escaped slashes: none reaches the log at any level, nor does the probe's INFO line.
TEST_F(IdleInputTest, CredentialsOfStoredStreamsAreNotLogged) {
    member(1, R"({"id": 1, "active": true, "uri": "rtmp://user:pa,ss1@bad/1", "vslot": ["p1"]})");
    member(2, R"({"id": 2, "active": true, "uri": "rtsp:\/\/user:pa;ss2@bad\/2", )"
              R"("backup": "rtmp://user:pa'ss3@bad/b", "vslot": ["p1"]})");
    member(3, R"({"id": 3, "active": true, "uri": "srt://bad:9000?passphrase=abc,def4", )"
              R"("vslot": ["p1"]})");
    member(4, R"({"id": 4, "active": true, "uri": "http:\/\/u:pw5@bad\/4", "vslot": ["p1"]})");
    LogLines log(log::Level::Debug);
    EXPECT_FALSE(verify());
    EXPECT_EQ(probed().size(), 4u);
    EXPECT_EQ(log.containing("INFO:root:stream rtmp://***@bad/1 unhealthy"), 1) << log.text();
    EXPECT_EQ(log.containing("DEBUG:root:streams "), 1);
    EXPECT_EQ(log.containing("DEBUG:root:st: "), 4);
    for (const char* secret : {"ss1", "ss2", "ss3", "def4", "pw5", "user:"})
        EXPECT_EQ(log.text().find(secret), std::string::npos) << secret << "\n" << log.text();
}

TEST_F(IdleInputTest, CachedBitRates) {
    struct Case {
        const char* name;
        std::string value;
        long long ttl;  // 0: no key
        bool probed;
        bool expected;
    } cases[] = {
        {"fresh positive", "700", 21, false, true}, {"fresh zero", "0", 60, false, true},
        {"twenty left", "700", 20, true, false},    {"fresh negative", "-1", 85, true, false},
        {"no expiry", "700", -1, true, false},      {"missing", "", 0, true, false},
    };
    member(1, R"({"id": 9, "active": true, "uri": "http://bad/9", "vslot": ["p1"]})");
    for (const auto& c : cases) {
        std::filesystem::remove(dir.file("probed"));
        main_store.cmd({"DEL", "st:9:bitrate"});
        if (c.ttl > 0) set_ex("st:9:bitrate", c.value, c.ttl);
        if (c.ttl < 0) set("st:9:bitrate", c.value);
        EXPECT_EQ(verify(), c.expected) << c.name;
        EXPECT_EQ(!probed().empty(), c.probed) << c.name;
        if (c.probed) {
            EXPECT_EQ(get("st:9:bitrate"), "-1") << c.name;
            EXPECT_GT(ttl("st:9:bitrate"), 85) << c.name;
        }
    }
    // A probe that fails, then a fresh cached success: true, the second not probed.
    member(2, R"({"id": 10, "active": true, "uri": "http://ok/10", "vslot": ["p1"]})");
    set_ex("st:10:bitrate", "1", 60);
    std::filesystem::remove(dir.file("probed"));
    EXPECT_TRUE(verify());
    EXPECT_EQ(probed(), std::vector<std::string>{"http://bad/9"});
}

TEST_F(IdleInputTest, RecordsThatFailTheCheck) {
    const char* records[] = {
        R"([1, 2])",
        R"({"id": 1, "active": true, "uri": "http://ok/1", "vslot": null})",
        R"({"id": 1, "active": true, "uri": "http://ok/1", "vslot": [], "aslot": null})",
        R"({"active": true, "uri": "http://ok/1", "vslot": ["p1"]})",
    };
    for (const char* record : records) {
        main_store.cmd({"DEL", "ch:ch1:streams:3"});
        member(1, record);
        EXPECT_THROW(verify(), std::exception) << record;
    }
    main_store.cmd({"DEL", "ch:ch1:streams:3"});
    member(1, R"({"id": 1, "active": true, "uri": "http://ok/1", "vslot": ["p1"]})");
    set_ex("st:1:bitrate", "fast", 60);
    EXPECT_THROW(verify(), std::exception);
}

}  // namespace
}  // namespace vanta::kel::vex
