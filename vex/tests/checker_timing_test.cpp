// Segment timing against a real HLS origin stand-in, with real ffprobe on real MPEG-TS
// segments and with fake ffprobe programs for the failure cases and the packet scan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <testbed/segments.hpp>
#include <vanta/kel/vex/constants.hpp>
#include <vanta/kel/vex/timing.hpp>

#include "checker_fixture.hpp"

namespace vanta::kel::vex {
namespace {

using test::LogLines;
using test::ScriptDir;
using testbed::HlsStream;

// Real ffprobe on a real segment takes a fraction of a second, but far longer than the
// probe's own 2 s on a loaded machine; what these tests measure is the times it reads.
constexpr std::chrono::milliseconds kRealProbeLimit = std::chrono::seconds(30);

class TimingTest : public ::testing::Test {
protected:
    testbed::ScriptedServer hls;
    http::Session session{"127.0.0.1", hls.port(), HEADERS};
    ScriptDir dir;

    // A stream whose playlist lists one segment, probed by a fake ffprobe printing `packets`.
    TimingRecord fake_measure(const std::string& out, int status = 0,
                              const std::string& before = "") {
        testbed::serve_hls_stream(hls, HlsStream{"ch1", "p1", 100});
        return timing(session, "ch1", "p1", dir.fake_program("ffprobe", out, status, before),
                      std::chrono::milliseconds(500));
    }
};

TEST_F(TimingTest, RealSegmentGivesSequenceAndBothTimes) {
    const auto segment = testbed::serve_hls_stream(hls, HlsStream{"ch1", "p1", 4711});
    LogLines log;
    const auto record = timing(session, "ch1", "p1", "ffprobe", kRealProbeLimit);
    EXPECT_EQ(record.ch, "ch1");
    EXPECT_EQ(record.name, "p1");
    EXPECT_EQ(record.sequence, 4711);
    ASSERT_TRUE(record.vtime && record.atime);
    EXPECT_LT(std::llabs(*record.vtime - *record.atime), 1000);
    EXPECT_EQ(log.count("DEBUG:root:chunks: 1"), 1);
    EXPECT_EQ(log.count("DEBUG:root:duration: 1"), 1);
    EXPECT_EQ(log.count("DEBUG:root:sequence ch1/p1: 4711"), 1);
    EXPECT_EQ(log.containing("ERROR"), 0);
    // The playlist went through the task's session with its headers, the segment to ffprobe.
    EXPECT_EQ(hls.count("GET", "/ch1/p1/chunks.m3u8"), 1u);
    EXPECT_EQ(hls.requests().front().header("User-Agent"), "kel/2.1");
    EXPECT_GE(hls.count("GET", "/ch1/p1/" + segment), 1u);
}

TEST_F(TimingTest, RealSegmentsOfEachKind) {
    struct Case {
        testbed::SegmentSpec spec;
        bool video, audio;
        long long min_gap, max_gap;  // atime - vtime when both are there
    } cases[] = {
        {testbed::audio_late_segment(4), true, true, 3500, 4500},
        {testbed::audio_late_segment(3), true, true, 2500, 3500},
        {testbed::video_only_segment(), true, false, 0, 0},
        {testbed::audio_only_segment(), false, true, 0, 0},
    };
    for (const auto& c : cases) {
        testbed::serve_hls_stream(hls, HlsStream{"ch2", "p2", 7, c.spec});
        const auto record = timing(session, "ch2", "p2", "ffprobe", kRealProbeLimit);
        EXPECT_EQ(record.sequence, 7);
        EXPECT_EQ(record.vtime.has_value(), c.video);
        EXPECT_EQ(record.atime.has_value(), c.audio);
        if (c.video && c.audio) {
            EXPECT_GE(*record.atime - *record.vtime, c.min_gap);
            EXPECT_LE(*record.atime - *record.vtime, c.max_gap);
        }
    }
}

TEST_F(TimingTest, PlaylistAnswers) {
    struct Case {
        int status;
        bool measured;
    } cases[] = {{200, true}, {206, true}, {404, false}, {500, false}};
    for (const auto& c : cases) {
        HlsStream stream{"ch3", "p3", 55};
        stream.playlist_status = c.status;
        testbed::serve_hls_stream(hls, stream);
        LogLines log;
        const auto record = timing(session, "ch3", "p3", "ffprobe", kRealProbeLimit);
        EXPECT_EQ(record.sequence.has_value(), c.measured) << c.status;
        EXPECT_EQ(record.vtime.has_value(), c.measured) << c.status;
        if (!c.measured) {
            EXPECT_FALSE(record.atime);
            EXPECT_EQ(log.text(), "") << c.status;
        }
    }
}

TEST_F(TimingTest, PlaylistWithoutSegmentsKeepsItsSequence) {
    hls.script("GET", "/ch4/p4/chunks.m3u8",
               testbed::playlist_answer(testbed::media_playlist(120, 2, {})));
    LogLines log;
    const auto record = timing(session, "ch4", "p4");
    EXPECT_EQ(record.sequence, 120);
    EXPECT_FALSE(record.vtime);
    EXPECT_FALSE(record.atime);
    EXPECT_EQ(log.containing("ERROR:root:fail calculating timing of ch4: "), 1);
}

// An origin that trickles the playlist: the measurement gives up within the playlist's
// deadline of 2 s and says why. The playlist's 119 bytes at one every 500 ms would take a
// minute were each read waited for on its own; the bound of five times the deadline tells
// the two apart however slow the machine.
TEST_F(TimingTest, TricklingPlaylistFailsWithinItsDeadline) {
    testbed::Answer slow =
        testbed::playlist_answer(testbed::media_playlist(7, 2, {"seg7.ts", "seg8.ts"}));
    slow.trickle = std::chrono::milliseconds(500);
    hls.script("GET", "/ch6/p6/chunks.m3u8", slow);
    LogLines log;
    const auto start = std::chrono::steady_clock::now();
    const auto record = timing(session, "ch6", "p6");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5 * PLAYLIST_READ_TIMEOUT);
    EXPECT_FALSE(record.sequence || record.vtime || record.atime);
    EXPECT_EQ(log.containing("ERROR:root:fail calculating timing of ch6: GET " + session.base() +
                             "/ch6/p6/chunks.m3u8 failed: no whole answer within the deadline "
                             "of 2 s"),
              1);
}

TEST_F(TimingTest, OriginNotListening) {
    http::Session nowhere("127.0.0.1", testbed::free_port(), HEADERS);
    LogLines log;
    const auto record = timing(nowhere, "ch5", "p5");
    EXPECT_FALSE(record.sequence || record.vtime || record.atime);
    EXPECT_EQ(log.containing("ERROR:root:fail calculating timing of ch5: "), 1);
}

TEST_F(TimingTest, ProbeCommandLine) {
    const auto segment = testbed::serve_hls_stream(hls, HlsStream{"ch1", "p1", 100});
    timing(session, "ch1", "p1", dir.fake_program("ffprobe", R"({"packets": []})"));
    EXPECT_EQ(dir.args_of("ffprobe"),
              (std::vector<std::string>{
                  "http://127.0.0.1:" + std::to_string(hls.port()) + "/ch1/p1/" + segment,
                  "-show_packets", "-print_format", "json", "-v", "quiet"}));
}

TEST_F(TimingTest, PacketScan) {
    struct Case {
        const char* packets;
        std::optional<long long> vtime, atime;
        bool fails;
    } cases[] = {
        // The scan stops at the packet that completes the pair.
        {R"([{"codec_type":"video","pts_time":"10.000"},{"codec_type":"video","pts_time":"10.040"},
             {"codec_type":"audio","pts_time":"10.020"},{"codec_type":"video","pts_time":"11.0"}])",
         10040, 10020, false},
        {R"([{"codec_type":"audio","pts_time":"0.500"},{"codec_type":"video","pts_time":"1.000"},
             {"codec_type":"video","pts_time":"1.040"}])",
         1000, 500, false},
        // A time of 0 counts as set.
        {R"([{"codec_type":"video","pts_time":"0.000000"},{"codec_type":"audio","pts_time":"1.0"},
             {"codec_type":"video","pts_time":"5.0"}])",
         0, 1000, false},
        // Truncation toward zero in double precision.
        {R"([{"codec_type":"video","pts_time":"1.2345678"},{"codec_type":"audio","pts_time":"-0.0015"}])",
         1234, -1, false},
        {R"([{"codec_type":"video","pts_time":"1.005"}])", 1004, std::nullopt, false},
        // Other kinds are skipped; a packet without a kind too.
        {R"([{"codec_type":"video","pts_time":"1.0"},{"codec_type":"data","pts_time":"2.0"},{"pts_time":"x"},
             {"codec_type":"audio","pts_time":"1.5"}])",
         1000, 1500, false},
        // Video only: the last video packet's time.
        {R"([{"codec_type":"video","pts_time":"1.0"},{"codec_type":"video","pts_time":"1.04"}])",
         1040, std::nullopt, false},
        // A time that is not a number ends the scan with what was set before.
        {R"([{"codec_type":"video","pts_time":"1.0"},{"codec_type":"video","pts_time":"1.04"},
             {"codec_type":"audio","pts_time":"abc"}])",
         1040, std::nullopt, true},
        {R"([{"codec_type":"video"}])", std::nullopt, std::nullopt, true},
        // Numbers from outside never reach undefined behaviour.
        {R"([{"codec_type":"video","pts_time":"nan"}])", std::nullopt, std::nullopt, true},
        {R"([{"codec_type":"video","pts_time":"inf"}])", std::nullopt, std::nullopt, true},
        {R"([{"codec_type":"video","pts_time":"-inf"}])", std::nullopt, std::nullopt, true},
        {R"([{"codec_type":"video","pts_time":"1e300"}])", std::nullopt, std::nullopt, true},
        {R"([{"codec_type":"video","pts_time":"9223372036854775.808"}])", std::nullopt,
         std::nullopt, true},
        {R"([{"codec_type":"audio","pts_time":null}])", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        LogLines log;
        const auto record = fake_measure(std::string(R"({"packets": )") + c.packets + "}");
        EXPECT_EQ(record.sequence, 100) << c.packets;
        EXPECT_EQ(record.vtime, c.vtime) << c.packets;
        EXPECT_EQ(record.atime, c.atime) << c.packets;
        EXPECT_EQ(log.containing("ERROR:root:fail calculating timing of ch1: "), c.fails ? 1 : 0)
            << c.packets;
    }
}

TEST_F(TimingTest, ProbeFailuresKeepTheSequence) {
    struct Case {
        const char* name;
        std::string out;
        int status;
        std::string before;
    } cases[] = {
        {"bad JSON", "this is not json", 0, ""},
        {"no packets", R"({"streams": []})", 0, ""},
        {"packets not a list", R"({"packets": 3})", 0, ""},
        {"exit status", R"({"packets": [{"codec_type":"video","pts_time":"1.0"}]})", 1, ""},
        {"time-out", R"({"packets": []})", 0, "sleep 5"},
    };
    for (const auto& c : cases) {
        LogLines log;
        const auto record = fake_measure(c.out, c.status, c.before);
        EXPECT_EQ(record.sequence, 100) << c.name;
        EXPECT_FALSE(record.vtime) << c.name;
        EXPECT_FALSE(record.atime) << c.name;
        EXPECT_EQ(log.containing("ERROR:root:fail calculating timing of ch1: "), 1) << c.name;
    }
    LogLines log;
    testbed::serve_hls_stream(hls, HlsStream{"ch1", "p1", 100});
    const auto record = timing(session, "ch1", "p1", dir.file("missing-ffprobe"));
    EXPECT_EQ(record.sequence, 100);
    EXPECT_EQ(log.containing("ERROR:root:fail calculating timing of ch1: "), 1);
}

TEST(TimingRecordTest, JsonForm) {
    TimingRecord r{"c", "p", 5, std::nullopt, 0};
    EXPECT_EQ(dump_line(r.to_json()),
              R"({"ch": "c", "name": "p", "sequence": 5, "vtime": null, "atime": 0})");
}

TEST(TimingPathTest, NamesStayInTheirSegment) {
    EXPECT_EQ(playlist_path("ch1", "p_1-x"), "/ch1/p_1-x/chunks.m3u8");
    EXPECT_EQ(playlist_path("../x", "a?b"), "/..%2Fx/a%3Fb/chunks.m3u8");
}

}  // namespace
}  // namespace vanta::kel::vex
