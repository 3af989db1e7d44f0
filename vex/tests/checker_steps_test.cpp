// The checker's steps one at a time against real redis-servers and the media-server
// stand-in: entry points, status documents, input bit rates, pipe data, output-stream
// dispatch, metrics and the limited-protocol replication.
#include <algorithm>
#include <testbed/stderr_capture.hpp>
#include <thread>
#include <vanta/kel/vex/probe.hpp>

#include "checker_harness.hpp"

namespace vanta::kel::vex {
namespace {

using namespace test;

class StepsTest : public test::CheckerHarness {};

TEST(TargetTest, Rotation) {
    struct Case {
        int target;
        std::size_t total;
        int next;
    } cases[] = {{-1, 3, 0}, {0, 3, 1}, {1, 3, 2}, {2, 3, 0}, {2, 2, 0}, {5, 0, 0},
                 {-1, 0, 0}, {0, 2, 1}, {0, 1, 0}, {1, 5, 2}, {4, 5, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CheckerSteps::_increment_target(c.target, c.total), c.next)
            << c.target << " of " << c.total;
}

TEST(CheckerMakingTest, VerboseAndPool) {
    log::set_level(log::Level::Warning);
    {
        LogLines log(log::Level::Info);
        CheckerSettings s;
        s.pool_size = 3;
        VEXChecker quiet(false, s);
        EXPECT_EQ(log::level(), log::Level::Info);  // left alone
        EXPECT_EQ(log.count("INFO:root:checker preparing"), 1);
        EXPECT_EQ(quiet.steps().executor.threads(), 0u);  // no task, no thread
        EXPECT_EQ(quiet.steps().executor.max_threads(), 3u);
        VEXChecker loud(true, s);
        EXPECT_EQ(log::level(), log::Level::Debug);
    }
    EXPECT_EQ(CheckerSettings().pool_size, WorkerPool::default_size());
}

// A failure that leaves the cycle ends the checker's thread, never the process.
TEST(CheckerThreadTest, AFailureEndsTheThreadOnly) {
    LogLines log(log::Level::Info);
    CheckerSettings s;
    s.store.port = testbed::free_port();
    s.store_b8.port = testbed::free_port();
    s.api.port = testbed::free_port();
    s.sleeper = [](std::chrono::milliseconds) { throw std::runtime_error("sleeper gave up"); };
    auto t = VEXChecker::thread(s);
    t.join();
    EXPECT_EQ(log.count("INFO:root:checker preparing"), 1);
    EXPECT_EQ(log.count("INFO:root:checker starting"), 1);
    EXPECT_EQ(log.count("INFO:root:No VEX Channels or VEX is Offline"), 1);
    EXPECT_EQ(log.count("ERROR:root:checker stopped: sleeper gave up"), 1);
}

// Whatever goes wrong with a document, the replacement comes within the request's deadline.
// A hang without a deadline never ends, and the trickled document (a byte every 100 ms,
// padded to 600 bytes) would take a minute; the bound of twenty times the deadline of one
// request tells them apart however slow the machine.
TEST_F(StepsTest, StatusDocumentsAndTheirReplacements) {
    CheckerSettings s = settings();
    s.api.max_body = 4096;
    make_checker(s);
    const auto bound = 20 * s.management_timeout;
    testbed::Answer trickled{200, dump_line(json::array({testbed::output_application("b", {})})) +
                                      std::string(600, ' ')};
    trickled.trickle = std::chrono::milliseconds(100);
    struct Case {
        const char* name;
        const char* path;
        testbed::Answer answer;
        json expected;
    } cases[] = {
        {"error status with a JSON body", testbed::kInputStatusPath,
         testbed::error_answer(500, json{{"Cameras", json::array()}}),
         json{{"Cameras", json::array()}}},
        {"body that is not JSON", testbed::kOutputSettingsPath, testbed::not_json_answer(),
         json::object()},
        {"hang", testbed::kSrtStatsPath, testbed::hanging_answer(), json::object()},
        {"hang", testbed::kOutputStatusPath, testbed::hanging_answer(), json::array()},
        {"hang", testbed::kInputStatusPath, testbed::hanging_answer(), json::object()},
        {"trickled", testbed::kOutputStatusPath, trickled, json::array()},
        {"over the cap", testbed::kOutputSettingsPath,
         testbed::Answer{200, dump_line(json{{"padding", std::string(5000, 'x')}})},
         json::object()},
    };
    for (const auto& c : cases) {
        testbed::StatusDocuments docs;
        docs.input_status = testbed::input_status({{1, 2}});
        docs.srt_stats = json{{"srt", 1}};
        docs.output_settings = testbed::output_settings({});
        docs.output_status = json::array({testbed::output_application("a", {})});
        testbed::serve_status(media.manage(), docs);
        media.manage().script("GET", c.path, c.answer);
        const auto start = std::chrono::steady_clock::now();
        const auto in = steps()._fetch_input_status();
        const auto out = steps()._fetch_output_status();
        EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << c.name;
        const json got = std::string(c.path) == testbed::kInputStatusPath      ? in.input_status
                         : std::string(c.path) == testbed::kSrtStatsPath       ? in.input_srt
                         : std::string(c.path) == testbed::kOutputSettingsPath ? out.output_config
                                                                               : out.output_status;
        EXPECT_EQ(got, c.expected) << c.name << " " << c.path;
        // The other documents are unaffected.
        if (std::string(c.path) != testbed::kOutputStatusPath) {
            EXPECT_EQ(out.output_status, docs.output_status) << c.name;
        }
    }
    // No header of ours on the management requests.
    for (const auto& r : media.manage().requests()) EXPECT_NE(r.header("User-Agent"), "kel/2.1");
}

TEST_F(StepsTest, ManagementApiNotListening) {
    media.stop();
    LogLines log;
    const auto in = steps()._fetch_input_status();
    const auto out = steps()._fetch_output_status();
    EXPECT_EQ(in.input_status, json::object());
    EXPECT_EQ(in.input_srt, json::object());
    EXPECT_EQ(out.output_config, json::object());
    EXPECT_EQ(out.output_status, json::array());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"DEBUG:root:{}", "DEBUG:root:{}", "DEBUG:root:[]"}));
    EXPECT_THROW(steps()._update_incoming_bitrates(broker(), in.input_status), std::exception);
}

TEST_F(StepsTest, DebugTextsAreIndentedAndOnlyBuiltWhenWanted) {
    testbed::StatusDocuments docs;
    docs.srt_stats = json{{"a", 1}};
    docs.input_status = json{
        {"Cameras", json::array({json{{"id", 1}, {"url", "rtsp://cam:secret@10.0.0.9/live"}}})}};
    testbed::serve_status(media.manage(), docs);
    {
        LogLines log(log::Level::Debug);
        steps()._fetch_input_status();
        EXPECT_EQ(log.containing("DEBUG:root:{"), 2);
        EXPECT_EQ(log.containing("    \"a\": 1"), 1);
        EXPECT_EQ(log.containing("rtsp://***@10.0.0.9/live"), 1);
        EXPECT_EQ(log.text().find("secret"), std::string::npos);
    }
    LogLines log(log::Level::Info);
    steps()._fetch_input_status();
    steps()._fetch_output_status();
    EXPECT_EQ(log.text(), "");
}

TEST_F(StepsTest, IncomingBitrates) {
    steps()._update_incoming_bitrates(
        broker(),
        testbed::input_status({{17, 900}, {"cam", json()}, {"dup", 1}, {"dup", 2}, {"r", 2.5}}));
    EXPECT_EQ(get("st:17:bitrate"), "900");
    EXPECT_EQ(get("st:cam:bitrate"), "0");
    EXPECT_EQ(get("st:dup:bitrate"), "2");
    EXPECT_EQ(get("st:r:bitrate"), "2.5");
    for (const char* k : {"st:17:bitrate", "st:cam:bitrate", "st:dup:bitrate"}) {
        EXPECT_GT(ttl(k), 0);
        EXPECT_LE(ttl(k), METRIC_TTL);
    }
    // An entry without id fails the step; those before it are written.
    json doc = testbed::input_status({{5, 50}});
    doc["Cameras"].push_back(json{{"bw", 3}});
    doc["Cameras"].push_back(json{{"id", 6}, {"bw", 60}});
    EXPECT_THROW(steps()._update_incoming_bitrates(broker(), doc), std::exception);
    EXPECT_EQ(get("st:5:bitrate"), "50");
    EXPECT_FALSE(exists("st:6:bitrate"));
    EXPECT_THROW(steps()._update_incoming_bitrates(broker(), json{{"Cameras", json::object()}}),
                 std::exception);
    steps()._update_incoming_bitrates(broker(), json{{"Cameras", json::array()}});
}

// The media server's input ids are parts of keys: one that the rule of uids refuses is
// skipped with one WARNING line naming it and the input status, and gets no key; the
// entries around it are written as ever.
TEST_F(StepsTest, IncomingBitratesOfBadInputIdsAreSkipped) {
    const std::string bad[] = {"cam:bitrate",
                               "cam x",
                               "cam\nERROR:root:FORGED",
                               "",
                               "cam\xe2\x80\xae",
                               "cam\xf3\xa0\x81\x81",
                               std::string(300, 'c')};
    json doc = testbed::input_status({{"good", 900}});
    for (const auto& id : bad) doc["Cameras"].push_back(json{{"id", id}, {"bw", 5}});
    doc["Cameras"].push_back(json{{"id", 18}, {"bw", 800}});
    testbed::StderrCapture err;
    steps()._update_incoming_bitrates(broker(), doc);
    const std::string text = err.text();
    EXPECT_EQ(testbed::count_containing(text, "WARNING:root:refused input id"), std::size(bad))
        << text;
    EXPECT_EQ(testbed::count_containing(text, "from the media server's input status"),
              std::size(bad))
        << text;
    EXPECT_EQ(get("st:good:bitrate"), "900");
    EXPECT_EQ(get("st:18:bitrate"), "800");
    std::vector<std::string> keys;
    for (const auto& k : main_store.cmd({"KEYS", "st:*"}).strings()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"st:18:bitrate", "st:good:bitrate"}));
}

// The status documents logged at DEBUG hold secrets as JSON members, in user-info with
// characters that end a URI's parts and in bodies cut short before a URI's "@": none of
// them reaches the log.
TEST_F(StepsTest, StatusDocumentsLogNoSecret) {
    testbed::StatusDocuments docs;
    docs.srt_stats = json{
        {"receivers", json::array({json{
                          {"port", 9000}, {"passphrase", "Zq1secretWx"}, {"Password", 1234567}}})}};
    docs.input_status = json{
        {"Cameras", json::array({json{{"id", 1}, {"url", "rtsp://cam:Zq2/s ?#\"Wx@10.0.0.9/live"}},
                                 json{{"id", 2}, {"pass", "Zq3Wx"}, {"url", "srt://h:9000"}}})}};
    docs.output_status = json::array({json{
        {"app", "ch1"},
        {"streams", json::array({json{{"strm", "p1"},
                                      {"url", "http://h/x?next=srt%3A%2F%2Fu%3AZq4Wx%40h"}}})}}});
    testbed::serve_status(media.manage(), docs);
    LogLines log(log::Level::Debug);
    steps()._fetch_input_status();
    steps()._fetch_output_status();
    // A body cut short inside a user-info: the parse error is logged at DEBUG.
    const std::string cut = R"({"Cameras": [{"id": 1, "url": "rtsp://cam:Zq5)";
    media.manage().script("GET", testbed::kInputStatusPath, testbed::Answer{200, cut});
    steps()._fetch_input_status();
    EXPECT_GE(log.containing("DEBUG:root:"), 5);
    EXPECT_EQ(log.text().find("Zq"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("Wx"), std::string::npos) << log.text();
}

TEST_F(StepsTest, PipeData) {
    EXPECT_TRUE(steps()._load_pipe_data(broker(), json::array()).empty());
    set("ch:a:pipes", "[1]");
    set("ch:c:pipes", "[3]");
    const json status = json::array({json{{"app", "a"}}, json{{"app", "b"}}, json{{"app", "c"}}});
    EXPECT_EQ(steps()._load_pipe_data(broker(), status),
              (std::vector<std::optional<std::string>>{"[1]", std::nullopt, "[3]"}));
    EXPECT_THROW(steps()._load_pipe_data(broker(), json::array({json{{"streams", 1}}})),
                 std::exception);

    BusListener bus(main_store.settings());
    LogLines log(log::Level::Info);
    const json ch = json{{"app", "b"}};
    EXPECT_EQ(*steps()._get_channel_pipes(broker(), ch, std::string("[]")), json::array());
    EXPECT_EQ(steps()._get_channel_pipes(broker(), ch, std::string("null")), nullptr);
    EXPECT_THROW(steps()._get_channel_pipes(broker(), ch, std::string("[nope")), std::exception);
    EXPECT_TRUE(bus.take().empty());
    EXPECT_EQ(steps()._get_channel_pipes(broker(), ch, std::nullopt), nullptr);
    EXPECT_EQ(log.count("INFO:root:b: refresh requested by VEX"), 1);
    EXPECT_EQ(
        bus.take(),
        (std::vector<std::pair<std::string, std::string>>{{"ev:1:sv:notice:ch:b", "refresh"}}));
}

TEST_F(StepsTest, SessionsAreNewEachTimeAndCarryOurHeaders) {
    auto one = steps()._new_session();
    auto two = steps()._new_session();
    EXPECT_NE(one.get(), two.get());
    media.hls().script("GET", "/x", testbed::Answer{200, "ok"});
    one->get("/x");
    two->get("/x");
    ASSERT_EQ(media.hls().requests().size(), 2u);
    for (const auto& r : media.hls().requests()) EXPECT_EQ(r.header("User-Agent"), "kel/2.1");
}

// The dispatch over a whole output status document.
TEST_F(StepsTest, OutputStreamDispatch) {
    OutputStream no_bandwidth{"nb"};
    no_bandwidth.with_bandwidth = false;
    auto status = std::make_shared<const json>(json::array({
        testbed::output_application("good", {OutputStream{"p1"}, OutputStream{"p2"}, no_bandwidth}),
        testbed::output_application("nopipes", {OutputStream{"p1"}}),
        testbed::output_application("liven", {OutputStream{"p1"}}),
        testbed::output_application("badjson", {OutputStream{"p1"}}),
        json{{"app", "nostreams"}},
        testbed::output_application("failing", {OutputStream{"p1"}, OutputStream{"p2"}}),
        testbed::output_application("empty", {}),
    }));
    set("ch:good:pipes", dump_line(pipe_list({"p1", "p2"})));
    set("ch:liven:pipes", "not even json");
    set("ch:badjson:pipes", "[nope");
    set("ch:nostreams:pipes", "[]");
    set("ch:failing:pipes",
        R"([{"name": "p1", "vbitrate": 1, "abitrate": 1}, {"id": 3}])");  // a record without name
    set("ch:empty:pipes", "[]");
    BusListener bus(main_store.settings());
    LogLines log(log::Level::Info);
    const auto kvpipes = steps()._load_pipe_data(broker(), *status);
    const auto healthy =
        steps()._process_output_streams(shared_context({}, {}, 2), status, kvpipes);
    EXPECT_EQ(healthy.text(),
              R"({"good": ["p1", "p2"], "nostreams": [], "failing": [], "empty": []})");
    EXPECT_EQ(log.count("INFO:root:ch good nb bitrate not found"), 1);
    EXPECT_EQ(log.count("INFO:root:nopipes: refresh requested by VEX"), 1);
    EXPECT_EQ(log.containing("ERROR:root:ch badjson: "), 1);
    EXPECT_EQ(log.containing("ERROR:root:ch nostreams: "), 1);
    EXPECT_EQ(log.containing("ERROR:root:Thread processing failing error: "), 2);
    EXPECT_FALSE(exists("ch:good:st:nb:bitrate"));
    EXPECT_TRUE(exists("ch:good:st:p1:bitrate"));
    EXPECT_FALSE(exists("ch:liven:st:p1:bitrate"));
    // The target (position 2) is "liven": nothing is measured.
    EXPECT_TRUE(media.hls().requests().empty());
    EXPECT_EQ(bus.take(), (std::vector<std::pair<std::string, std::string>>{
                              {"ev:1:sv:notice:ch:nopipes", "refresh"}}));
}

TEST_F(StepsTest, OutputMetrics) {
    const json ch = json{{"app", "ch1"}};
    steps()._store_output_metrics(
        broker(), ch, "p1",
        json{{"strm", "p1"}, {"bandwidth", 800}, {"vcodec", "H264"}, {"acodec", "AAC"}});
    steps()._store_output_metrics(broker(), ch, "", json{{"bandwidth", 5}});
    EXPECT_EQ(get("ch:ch1:st:p1:bitrate"), "800");
    EXPECT_EQ(get("ch:ch1:st:p1:vcodec"), "H264");
    EXPECT_EQ(get("ch:ch1:st:p1:acodec"), "AAC");
    EXPECT_EQ(get("ch:ch1:st::bitrate"), "5");
    EXPECT_EQ(get("ch:ch1:st::vcodec"), "none");
    EXPECT_EQ(get("ch:ch1:st::acodec"), "none");
    EXPECT_LE(ttl("ch:ch1:st::acodec"), METRIC_TTL);
    EXPECT_THROW(steps()._store_output_metrics(broker(), ch, "p", json{{"bandwidth", nullptr}}),
                 std::exception);
}

TEST_F(StepsTest, LimitedProtocolReplication) {
    const json ch = json{{"app", "ch1"}};
    auto output = [](const char* protocol) {
        json o = json{{"strm", "p1"}, {"bandwidth", 700}, {"vcodec", "H264"}};
        if (protocol) o["protocol"] = protocol;
        return o;
    };
    // Not limited: nothing at all.
    for (const char* protocol : {"srt", "hls", "ICY", "NOPE", static_cast<const char*>(nullptr)}) {
        steps()._replicate_limited_protocols(broker(), ch, "p1", output(protocol));
        EXPECT_TRUE(keys().empty()) << (protocol ? protocol : "(absent)");
    }
    // ICECAST with both slots missing: a made-up id from the store's clock.
    steps()._replicate_limited_protocols(broker(), ch, "p1", output("ICECAST"));
    const auto id = get("ch:ch1:st:p1:vin");
    ASSERT_TRUE(id);
    EXPECT_EQ(get("ch:ch1:st:p1:ain"), id);
    EXPECT_EQ(ttl("ch:ch1:st:p1:vin"), -1);
    EXPECT_EQ(get("st:" + *id + ":protocol"), "ICY");
    EXPECT_EQ(ttl("st:" + *id + ":protocol"), -1);
    EXPECT_EQ(get("st:" + *id + ":bitrate"), "700");
    EXPECT_EQ(get("st:" + *id + ":vcodec"), "H264");
    EXPECT_EQ(get("st:" + *id + ":acodec"), "none");
    EXPECT_LE(ttl("st:" + *id + ":bitrate"), METRIC_TTL);
    // The next time the id comes from the video slot.
    main_store.cmd({"DEL", "st:" + *id + ":protocol"});
    steps()._replicate_limited_protocols(broker(), ch, "p1", output("RTMP"));
    EXPECT_FALSE(exists("st:" + *id + ":protocol"));
    EXPECT_EQ(keys().size(), 5u);

    // Only the audio slot: its id, nothing else is written.
    set("ch:ch1:st:p2:ain", "42");
    steps()._replicate_limited_protocols(broker(), ch, "p2", output("RTSP"));
    EXPECT_FALSE(exists("ch:ch1:st:p2:vin"));
    EXPECT_FALSE(exists("st:42:protocol"));
    EXPECT_EQ(get("st:42:bitrate"), "700");
    // An empty slot value is an id.
    set("ch:ch1:st:p3:vin", "");
    steps()._replicate_limited_protocols(broker(), ch, "p3", output("RTSP"));
    EXPECT_EQ(get("st::bitrate"), "700");
}

// A publication that wrote the slot keys first keeps its input ids.
TEST_F(StepsTest, MadeUpInputIdNeverOverwritesARealOne) {
    set("ch:ch1:st:p1:vin", "real-v");
    set("ch:ch1:st:p1:ain", "real-a");
    const auto [id, claimed] = CheckerSteps::_claim_input_slots(broker(), "ch:ch1:st:p1:vin",
                                                                "ch:ch1:st:p1:ain", "17000000001");
    EXPECT_EQ(id, "real-v");
    EXPECT_FALSE(claimed);
    EXPECT_EQ(get("ch:ch1:st:p1:vin"), "real-v");
    EXPECT_EQ(get("ch:ch1:st:p1:ain"), "real-a");
    const auto [fresh, made] = CheckerSteps::_claim_input_slots(broker(), "ch:ch1:st:p2:vin",
                                                                "ch:ch1:st:p2:ain", "17000000002");
    EXPECT_EQ(fresh, "17000000002");
    EXPECT_TRUE(made);
    EXPECT_EQ(get("ch:ch1:st:p2:ain"), "17000000002");
}

TEST_F(StepsTest, StreamTaskResults) {
    const json ch = testbed::output_application("ch1", {OutputStream{"p1"}});
    const json pipes = pipe_list({"p1"});
    const CycleContext cycle = context({}, {}, 0);
    // Not the target: no measurement, no reference; metrics written.
    auto result = steps()._process_single_stream(cycle, ch, ch["streams"][0], pipes, 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->name, "p1");
    EXPECT_TRUE(result->healthy);
    EXPECT_FALSE(result->sequence_ref);
    EXPECT_TRUE(media.hls().requests().empty());
    // The target: measured, its sequence is the reference.
    testbed::serve_hls_stream(media.hls(), testbed::HlsStream{"ch1", "p1", 321});
    result = steps()._process_single_stream(cycle, ch, ch["streams"][0], pipes, 0);
    EXPECT_EQ(result->sequence_ref, 321);
    EXPECT_TRUE(result->healthy);
    // A stream entry without strm is processed under the empty name.
    const json nameless = json{{"bandwidth", 5}};
    result = steps()._process_single_stream(cycle, ch, nameless, pipes, 0);
    EXPECT_EQ(result->name, "");
    EXPECT_TRUE(exists("ch:ch1:st::bitrate"));
}

// Several tasks measure the same stream of one shared pipe list at the same time; each
// keeps its measurement to itself and the shared list is never written.
TEST_F(StepsTest, ConcurrentTasksOfOneStreamShareNothingWritable) {
    testbed::serve_hls_stream(media.hls(), testbed::HlsStream{"ch1", "p1", 77});
    auto status = std::make_shared<const json>(json::array({testbed::output_application(
        "ch1", {OutputStream{"p1"}, OutputStream{"p1"}, OutputStream{"p1"}})}));
    const json pipes = pipe_list({"p1"});
    set("ch:ch1:pipes", dump_line(pipes));
    const auto healthy = steps()._process_output_streams(
        shared_context({}, {}, 0), status, steps()._load_pipe_data(broker(), *status));
    EXPECT_EQ(healthy.text(), R"({"ch1": ["p1", "p1", "p1"]})");
    EXPECT_EQ(media.hls().count("GET", "/ch1/p1/chunks.m3u8"), 3u);
}

}  // namespace
}  // namespace vanta::kel::vex

namespace vanta::kel::vex {
namespace {

// The production settings: every request and child process of the checker is bounded.
TEST(CheckerSettingsTest, Defaults) {
    const CheckerSettings s;
    EXPECT_EQ(s.store.port, 6371);
    EXPECT_EQ(s.store_b8.port, 6378);
    EXPECT_EQ(s.api.base(), "http://127.0.0.1:8077/manage");
    EXPECT_EQ(s.api.reload_timeout, std::chrono::seconds(10));
    EXPECT_EQ(s.management_timeout, std::chrono::seconds(10));
    EXPECT_EQ(s.srt_stats_timeout, std::chrono::seconds(8));
    EXPECT_EQ(s.hls_host, "127.0.0.1");
    EXPECT_EQ(s.hls_port, 1923);
    EXPECT_EQ(s.ffprobe, "ffprobe");
    EXPECT_FALSE(s.sleeper);
    EXPECT_EQ(CYCLE_PAUSE, std::chrono::seconds(4));
    EXPECT_EQ(FAILED_CYCLE_PAUSE, std::chrono::seconds(30));
    EXPECT_EQ(NO_ABR_GROUP_PAUSE, std::chrono::seconds(60));
    EXPECT_EQ(SEGMENT_PROBE_TIMEOUT, std::chrono::seconds(2));
    EXPECT_EQ(BITRATE_PROBE_TIMEOUT, std::chrono::seconds(6));
}

}  // namespace
}  // namespace vanta::kel::vex
