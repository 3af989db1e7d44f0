// The input bit-rate probe: real ffprobe on a real segment over HTTP, fake ffprobe programs
// for its outcomes, and the addresses that never reach ffprobe.
#include <gtest/gtest.h>

#include <testbed/segments.hpp>
#include <vanta/kel/vex/probe.hpp>

#include "checker_fixture.hpp"

namespace vanta::kel::vex {
namespace {

using test::LogLines;
using test::ScriptDir;

TEST(BitrateProbeTest, RealSegmentOverHttp) {
    testbed::ScriptedServer origin;
    origin.script("GET", "/in/a.ts", testbed::segment_answer(testbed::normal_segment()));
    const long long rate = get_bitrate_from_input(origin.base() + "/in/a.ts");
    EXPECT_GT(rate, 0);
}

TEST(BitrateProbeTest, Outcomes) {
    struct Case {
        const char* name;
        std::string out;
        int status;
        std::string before;
        long long expected;
        const char* line;  // the one line written, if any
    } cases[] = {
        {"two rates", R"({"streams": [{"bit_rate": "800"}, {"bit_rate": "96"}]})", 0, "", 896,
         nullptr},
        {"one without rate", R"({"streams": [{"bit_rate": "800"}, {}]})", 0, "", 800, nullptr},
        {"numbers by their integer part", R"({"streams": [{"bit_rate": 800.9}, {"bit_rate": 96}]})",
         0, "", 896, nullptr},
        {"no streams", R"({"streams": []})", 0, "", 0, nullptr},
        {"exit status 1", "", 1, "", -1, "INFO:root:stream http://h/live unhealthy"},
        {"empty output", "", 0, "", -1, "ERROR:root:Error on ffprobe of http://h/live: "},
        {"not JSON", "garbage", 0, "", -1, "ERROR:root:Error on ffprobe of http://h/live: "},
        {"time-out", R"({"streams": []})", 0, "sleep 5", -1,
         "ERROR:root:Error on ffprobe of http://h/live: "},
    };
    for (const auto& c : cases) {
        ScriptDir dir;
        LogLines log;
        const auto program = dir.fake_program("ffprobe", c.out, c.status, c.before);
        EXPECT_EQ(get_bitrate_from_input("http://h/live", program, std::chrono::milliseconds(500)),
                  c.expected)
            << c.name;
        EXPECT_EQ(log.lines().size(), c.line ? 1u : 0u) << c.name << log.text();
        if (c.line) {
            EXPECT_EQ(log.containing(c.line), 1) << c.name << log.text();
        }
    }
}

TEST(BitrateProbeTest, CommandLineKeepsTheAddressAnInput) {
    ScriptDir dir;
    const auto program = dir.fake_program("ffprobe", R"({"streams": []})");
    get_bitrate_from_input("rtmp://host/app/stream", program);
    EXPECT_EQ(dir.args_of("ffprobe"),
              (std::vector<std::string>{"-v", "error", "-show_entries", "stream=bit_rate", "-of",
                                        "json", "-i", "rtmp://host/app/stream"}));
}

TEST(BitrateProbeTest, DocumentsThatFailTheCaller) {
    const char* outs[] = {
        "{}",
        "[]",
        R"({"streams": null})",
        R"({"streams": {"a": 1}})",
        R"({"streams": ["x"]})",
        R"({"streams": [{"bit_rate": "12a"}]})",
        R"({"streams": [{"bit_rate": "N/A"}]})",
        R"({"streams": [{"bit_rate": "9223372036854775807"}, {"bit_rate": "1"}]})",
        R"({"streams": [{"bit_rate": 1e300}]})",
        R"({"streams": [{"bit_rate": 18446744073709551615}]})",
    };
    for (const char* out : outs) {
        ScriptDir dir;
        const auto program = dir.fake_program("ffprobe", out);
        EXPECT_ANY_THROW(get_bitrate_from_input("http://h/live", program)) << out;
    }
}

TEST(BitrateProbeTest, MissingProgram) {
    LogLines log;
    EXPECT_EQ(get_bitrate_from_input("http://h/live", "/nonexistent/ffprobe"), -1);
    EXPECT_EQ(log.containing("ERROR:root:Error on ffprobe of http://h/live: "), 1);
}

TEST(BitrateProbeTest, AddressesThatAreNotNetworkStreams) {
    const char* refused[] = {"-i",
                             "-dump_attachment:t",
                             "file:///etc/passwd",
                             "/etc/passwd",
                             "concat:a.ts|b.ts",
                             "subfile,,start,0,end,0,,:/etc/passwd",
                             "async:http://h/x",
                             "pipe:0",
                             "",
                             "http:/h"};
    ScriptDir dir;
    const auto program = dir.fake_program("ffprobe", R"({"streams": []})");
    for (const char* uri : refused) {
        LogLines log;
        EXPECT_FALSE(is_network_stream_uri(uri)) << uri;
        EXPECT_EQ(get_bitrate_from_input(uri, program), -1) << uri;
        EXPECT_EQ(log.containing("ERROR:root:Error on ffprobe of "), 1) << uri;
        EXPECT_TRUE(dir.args_of("ffprobe").empty()) << uri;  // never started
    }
    for (const char* uri :
         {"http://h/x", "HTTPS://h/x", "rtmp://h/a", "rtmps://h/a", "rtsp://h/a", "rtsps://h/a",
          "srt://h:1", "udp://239.0.0.1:1234", "rtp://h:5004", "tcp://h:9"})
        EXPECT_TRUE(is_network_stream_uri(uri)) << uri;
}

TEST(BitrateProbeTest, CredentialsAreNotLogged) {
    ScriptDir dir;
    const auto failing = dir.fake_program("ffprobe", "", 1);
    const auto garbage = dir.fake_program("ffprobe2", "garbage");
    LogLines log;
    get_bitrate_from_input("rtmp://user:secret@h/app", failing);
    get_bitrate_from_input("srt://h:9000?passphrase=secretphrase&latency=20", garbage);
    get_bitrate_from_input("file://user:secret@h/x", failing);
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace vanta::kel::vex
