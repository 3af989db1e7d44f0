// Status documents of the media server nested far deeper than any real one: each is
// replaced like a body that is not JSON, a DEBUG line names it, and the cycle goes on.
#include <testbed/nested_json.hpp>

#include "checker_harness.hpp"

namespace vanta::kel::vex {
namespace {

using namespace test;

class DocumentsTest : public test::CheckerHarness {};

TEST_F(DocumentsTest, DeeplyNestedStatusDocumentsAreReplacedAndTheCycleGoesOn) {
    testbed::StatusDocuments docs;
    docs.input_status = testbed::input_status({{1, 2}});
    docs.srt_stats = json{{"srt", 1}};
    docs.output_settings = testbed::output_settings({});
    docs.output_status = json::array({testbed::output_application("a", {})});
    for (const char* path : {testbed::kOutputStatusPath, testbed::kOutputSettingsPath,
                             testbed::kInputStatusPath, testbed::kSrtStatsPath}) {
        for (const auto& [shape, body] : testbed::deep_documents("a")) {
            SCOPED_TRACE(std::string(path) + ", " + shape);
            testbed::serve_status(media.manage(), docs);
            media.manage().script("GET", path, testbed::Answer{200, body});
            LogLines log(log::Level::Debug);
            const auto in = steps()._fetch_input_status();
            const auto out = steps()._fetch_output_status();
            const std::string p = path;
            EXPECT_EQ(in.input_status,
                      p == testbed::kInputStatusPath ? json::object() : docs.input_status);
            EXPECT_EQ(in.input_srt, p == testbed::kSrtStatsPath ? json::object() : docs.srt_stats);
            EXPECT_EQ(out.output_config,
                      p == testbed::kOutputSettingsPath ? json::object() : docs.output_settings);
            EXPECT_EQ(out.output_status,
                      p == testbed::kOutputStatusPath ? json::array() : docs.output_status);
            EXPECT_EQ(log.containing("DEBUG:root:[json.exception.parse_error.101] parse error: "
                                     "media server " +
                                     p + ": nested deeper than 1000 levels"),
                      1)
                << log.text();
            pause_seconds();
            checker->cycle();
            EXPECT_FALSE(pause_seconds().empty());
        }
    }
}

}  // namespace
}  // namespace vanta::kel::vex
