// The rule of uids and of the other parts of keys from outside, and the key builders that
// hold to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vanta/kel/keys.hpp>
#include <vanta/kel/log.hpp>
#include <vector>

#include "testbed/hidden_parts.hpp"
#include "testbed/log_level.hpp"
#include "testbed/stderr_capture.hpp"

using namespace vanta::kel;

namespace {

// Refused as a uid, a pipe name or an input id: each would change a key's shape, hide in
// it, turn a log line around, or not fit in a request's path.
std::vector<std::string> refused() {
    std::vector<std::string> parts = {"w1:switching", "w1 x",       "w1\nERROR:root:FORGED",
                                      "w1\x7f",       "w1\xc2\xa0", "bad \xff"};
    for (auto& part : testbed::hidden_or_overlong_parts()) parts.push_back(std::move(part));
    parts.push_back(std::string(keys::MAX_UID_BYTES + 1, 'w'));
    return parts;
}

const std::string ACCEPTED[] = {
    "w1",
    "ch-1_a.b~c@d",
    "Caf\xc3\xa9",
    "\xf0\x9f\x8e\xa5",
    "\xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9",  // Arabic letters, no mark
    std::string(keys::MAX_UID_BYTES, 'w'),
};

}  // namespace

TEST(Keys, UidRuleRefusesWhatWouldChangeHideOrOverflowAKey) {
    for (const auto& part : refused()) {
        SCOPED_TRACE(log::shown_text(part.substr(0, 40)));
        EXPECT_FALSE(keys::valid_uid(part));
        EXPECT_THROW(keys::channel(part), std::invalid_argument);
        EXPECT_THROW(keys::error_event_channel(part), std::invalid_argument);
        EXPECT_THROW(keys::pipe_prefix("w1", part), std::invalid_argument);
        EXPECT_THROW(keys::pipe_field("w1", part, "vin"), std::invalid_argument);
        EXPECT_THROW(keys::input_prefix(part), std::invalid_argument);
        EXPECT_THROW(keys::input_field(part, "bitrate"), std::invalid_argument);
    }
    EXPECT_FALSE(keys::valid_uid(""));
    EXPECT_THROW(keys::channel(""), std::invalid_argument);
    for (const auto& part : ACCEPTED) {
        SCOPED_TRACE(part.substr(0, 40));
        EXPECT_TRUE(keys::valid_uid(part));
        EXPECT_EQ(keys::pipe_field(part, part, "vin"), "ch:" + part + ":st:" + part + ":vin");
        EXPECT_EQ(keys::input_field(part, "bitrate"), "st:" + part + ":bitrate");
    }
    // A stream or an input slot that the media server leaves without a name keeps its keys.
    EXPECT_EQ(keys::pipe_field("w1", "", "bitrate"), "ch:w1:st::bitrate");
    EXPECT_EQ(keys::input_field("", "bitrate"), "st::bitrate");
}

// One WARNING line for each refusal, naming what was refused and where it came from; a
// long text is quoted only in part.
TEST(Keys, RefusalIsOneWarningNamingThePartAndItsSource) {
    testbed::LevelGuard guard(log::Level::Debug);
    for (const auto& part : refused()) {
        testbed::StderrCapture cap;
        EXPECT_FALSE(keys::accept_key_part("pipe name", part, "the wep adapter's metrics"));
        EXPECT_FALSE(keys::accept_uid(part, "the core API's channel list"));
        const std::string text = cap.text();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text.substr(0, 400);
        EXPECT_EQ(text.rfind("WARNING:root:refused pipe name \"", 0), 0u) << text.substr(0, 400);
        EXPECT_NE(text.find("from the wep adapter's metrics"), std::string::npos);
        EXPECT_NE(text.find("\nWARNING:root:refused uid \""), std::string::npos);
        EXPECT_NE(text.find("from the core API's channel list"), std::string::npos);
        EXPECT_LT(text.size(), 1200u);
    }
}
