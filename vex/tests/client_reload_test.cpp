// The module constants and the reload call against the media server's stand-in.
#include <gmock/gmock.h>

#include <vanta/kel/vex/reload.hpp>

#include "client_fixture.hpp"

namespace vanta::kel::vex::test {
namespace {

using testbed::Answer;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(VexConstants, ProtocolTableAndLimitedLabels) {
    const std::pair<const char*, const char*> expected[] = {
        {"ICECAST", "ICY"}, {"RTMP", "RTMP"}, {"RTSP", "RTSP"}, {"srt", "SRT"},
        {"http", "HTTP"},   {"hls", "HLS"},   {"udp", "UDP"},   {"", "?"},
    };
    ASSERT_EQ(PROTOCOLS.size(), std::size(expected));
    std::size_t i = 0;
    for (const auto& [name, label] : PROTOCOLS) {
        EXPECT_EQ(name, expected[i].first);
        EXPECT_EQ(label, expected[i].second);
        EXPECT_EQ(PROTOCOLS.at(name), expected[i].second);
        ++i;
    }
    // Keys are compared exactly and there is no default.
    EXPECT_FALSE(PROTOCOLS.contains("SRT"));
    EXPECT_FALSE(PROTOCOLS.contains("rtmp"));
    EXPECT_THROW(PROTOCOLS.at("ftp"), std::out_of_range);

    EXPECT_TRUE(is_limited_protocol("ICY"));
    EXPECT_TRUE(is_limited_protocol("RTMP"));
    EXPECT_TRUE(is_limited_protocol("RTSP"));
    EXPECT_FALSE(is_limited_protocol("ICECAST"));
    EXPECT_FALSE(is_limited_protocol("SRT"));

    EXPECT_EQ(NimbleApi{}.base(), NIMBLE_BASE_API);
    EXPECT_EQ(NIMBLE_BASE_API, "http://127.0.0.1:8077/manage");
    EXPECT_EQ(RULES_CONF_PATH, "/etc/nimble/rules.conf");
    ASSERT_EQ(HEADERS.size(), 1u);
    EXPECT_EQ(HEADERS[0], (std::pair<std::string, std::string>{"User-Agent", "kel/2.1"}));
    EXPECT_EQ(ABR_GROUP_SEQUENCE_TOLERANCE, 2);
    // A reload that gets no answer counts as failed after ten seconds.
    EXPECT_EQ(NimbleApi{}.reload_timeout, std::chrono::seconds(10));
}

std::string reload_output(const NimbleApi& api) {
    ::testing::internal::CaptureStdout();
    reload_nimble_config(api);
    return ::testing::internal::GetCapturedStdout();
}

constexpr const char* SUCCESS = "Configuração do nimble recarregada com sucesso!\n";
constexpr const char* FAILURE = "Erro ao recarregar configuração: ";

TEST(ReloadNimbleConfig, AnswersOfTheMediaServer) {
    struct Case {
        const char* name;
        Answer answer;
        bool success;
    };
    const Case cases[] = {
        {"ok", Answer{200, "{}"}, true},
        {"no content", Answer{204, ""}, true},
        {"client error", Answer{404, "{}"}, false},
        {"server error", Answer{500, "{}"}, false},
        {"last error status", Answer{599, ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testbed::MediaServerStandIn nimble;
        nimble.reload_answer(c.answer);
        std::string out = reload_output(api_of(nimble));
        if (c.success) {
            EXPECT_EQ(out, SUCCESS);
        } else {
            EXPECT_THAT(out, HasSubstr(FAILURE));
            EXPECT_THAT(out, HasSubstr(std::to_string(c.answer.status)));
            EXPECT_THAT(out, Not(HasSubstr("sucesso")));
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
        }
        EXPECT_EQ(nimble.reloads(), 1u);
        // No body and none of the system's own headers.
        auto reqs = nimble.manage().requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].path, "/manage/reload_config");
        EXPECT_EQ(reqs[0].body, "");
        EXPECT_THAT(reqs[0].header("User-Agent"), Not(HasSubstr("kel/")));
        EXPECT_EQ(reqs[0].header("Content-Type"), "");
    }
}

TEST(ReloadNimbleConfig, NoListenerIsPrintedAndReturns) {
    NimbleApi api;
    api.port = testbed::free_port();
    std::string out = reload_output(api);
    EXPECT_EQ(out.rfind(FAILURE, 0), 0u) << out;
    EXPECT_THAT(out, HasSubstr("Connection"));
    EXPECT_EQ(out.back(), '\n');
}

TEST(ReloadNimbleConfig, HangingMediaServerTimesOut) {
    testbed::MediaServerStandIn nimble;
    Answer hang;
    hang.hang = true;
    nimble.reload_answer(hang);
    // Long enough for the request to reach the hanging media server on a loaded machine.
    std::string out = reload_output(api_of(nimble, std::chrono::seconds(5)));
    EXPECT_EQ(out.rfind(FAILURE, 0), 0u) << out;
    EXPECT_EQ(nimble.reloads(), 1u);
}

// A media server that answers the reload one byte at a time: the reload fails within its
// deadline, printed with the address and the deadline. The answer, padded to 300 bytes at
// a byte every 200 ms, would take a minute were each read waited for on its own; the bound
// of ten times the deadline tells the two apart however slow the machine.
TEST(ReloadNimbleConfig, TricklingMediaServerFailsWithinTheDeadline) {
    testbed::MediaServerStandIn nimble;
    Answer slow{200, "{\"status\": \"Ok\"}" + std::string(284, ' ')};
    slow.trickle = std::chrono::milliseconds(200);
    nimble.reload_answer(slow);
    const NimbleApi api = api_of(nimble, std::chrono::milliseconds(1000));
    const auto start = std::chrono::steady_clock::now();
    std::string out = reload_output(api);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * api.reload_timeout);
    EXPECT_EQ(out, std::string(FAILURE) + "POST " + api.base() +
                       "/reload_config failed: no whole answer within the deadline of 1 s\n");
    EXPECT_EQ(nimble.reloads(), 1u);
}

// The command line hands its parsed arguments over; they are ignored and the call goes to
// the media server's own address. Checked at compile time only, so that no test ever posts
// to a real media server on this machine.
struct ParsedArguments {
    bool verbose = true;
};
static_assert(requires(ParsedArguments a, int n) {
    reload_nimble_config(a);
    reload_nimble_config(a, n);
    reload_nimble_config();
});

}  // namespace
}  // namespace vanta::kel::vex::test
