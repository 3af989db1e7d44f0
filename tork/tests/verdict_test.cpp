/*
 * Checks the rules behind a channel's health without a monitor or a store. The first tests take
 * the building blocks: the windows that decide whether numbers are in sync, the reading of JSON
 * values as sequences and seconds, and the text form of metrics. The later ones feed pipe records
 * through a ChannelVerdict, calling reference and then evaluate for each pipe, and compare the
 * status and the logged reasons. Two outcomes are kept apart throughout: a bad measurement gives
 * an unhealthy verdict, while a record that cannot be judged throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vanta/kel/tork/metric_text.hpp>
#include <vanta/kel/tork/verdict.hpp>

#include "tork_test_support.hpp"

using namespace vanta::kel;
using namespace tork_test;
using tork::ChannelVerdict;
using tork::SyncSet;

namespace {

// The two ends of the range, where a window of one either side no longer fits.
constexpr long long LOWEST = std::numeric_limits<long long>::min();
constexpr long long HIGHEST = std::numeric_limits<long long>::max();
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// A number v covers v-1 to v+1, and a set is in sync when the covered numbers form one unbroken
// run. So 100 and 103 join up as 99 to 101 and 102 to 104, while 104 covers 103 to 105 and leaves
// 102 open.
TEST(SyncSet, RunsOfConsecutiveNumbers) {
    struct Case {
        std::vector<long long> measured;
        bool in_sync;
    };
    // Order does not matter, and a later number can close a gap: 102 covers 101 to 103 between 100
    // and 104. LOWEST + 1 and HIGHEST - 1 are the outermost numbers whose windows fit, and the
    // distance between them does not fit a long long. The pair 0 and 4e18 is too far apart to be
    // checked by stepping through the numbers between.
    const Case cases[] = {
        {{100}, true},
        {{100, 103}, true},
        {{100, 104}, false},
        {{103, 100}, true},
        {{100, 104, 102}, true},
        {{100, 104, 110}, false},
        {{-1, 2}, true},
        {{0, 4000000000000000000}, false},
        {{LOWEST + 1, HIGHEST - 1}, false},
        {{HIGHEST - 1, HIGHEST - 4}, true},
        {{LOWEST + 1, LOWEST + 4}, true},
    };
    for (const auto& c : cases) {
        SyncSet s;
        for (long long v : c.measured) s.add_window(v);
        EXPECT_EQ(s.in_sync(), c.in_sync) << testing::PrintToString(c.measured);
    }
    SyncSet empty;
    EXPECT_TRUE(empty.empty());
    SyncSet s;
    s.add_window(7);
    EXPECT_EQ(s.values(), (std::set<long long>{6, 7, 8}));
    // A window that would leave the range is refused, never wrapped.
    EXPECT_THROW(s.add_window(HIGHEST), std::out_of_range);
    EXPECT_THROW(s.add_window(LOWEST), std::out_of_range);
}

// The same value is read in two ways. As a sequence it must be a whole number with room for one
// more on either side. As a time it is divided by 1000 and cut towards zero, so 12999 gives 12,
// -500 gives 0 and -1500 gives -1.
TEST(VerdictNumbers, WindowValuesAndSeconds) {
    struct Case {
        json value;
        std::optional<long long> window;   // as a sequence
        std::optional<long long> seconds;  // as a time in milliseconds
    };
    // The two readings differ on purpose in places. 10000.0 is whole and counts as a sequence,
    // while 12999.9 does not but still gives 12 seconds. HIGHEST has no room for its window, yet
    // its seconds fit easily. Text and booleans are not numbers in either reading.
    const Case cases[] = {
        {100, 100, 0},
        {12999, 12999, 12},
        {-500, -500, 0},
        {-1500, -1500, -1},
        {10000.0, 10000, 10},
        {12999.9, std::nullopt, 12},
        {100.5, std::nullopt, 0},
        {HIGHEST, std::nullopt, HIGHEST / 1000},
        {LOWEST, std::nullopt, LOWEST / 1000},
        {std::numeric_limits<std::uint64_t>::max(), std::nullopt, 18446744073709551},
        {1e300, std::nullopt, std::nullopt},
        {-1e300, std::nullopt, std::nullopt},
        {NaN, std::nullopt, std::nullopt},
        {INF, std::nullopt, std::nullopt},
        {-INF, std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
        {"100", std::nullopt, std::nullopt},
        {true, std::nullopt, std::nullopt},
        {json::array(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tork::window_value(c.value), c.window) << dump_line(c.value);
        json out = {{"vtime", c.value}};
        EXPECT_EQ(tork::whole_seconds(out, "vtime"), c.seconds) << dump_line(c.value);
    }
    // An absent field gives no seconds, just like a null one. A verdict is stricter: the failure
    // table below expects a pipe without vtime to fail its channel.
    EXPECT_EQ(tork::whole_seconds(json::object(), "vtime"), std::nullopt);
}

// NaN compares false with everything and so counts as not above 0, while infinity does count as
// above.
TEST(VerdictNumbers, AboveZero) {
    EXPECT_TRUE(tork::above_zero(1, "x"));
    EXPECT_TRUE(tork::above_zero(0.5, "x"));
    EXPECT_TRUE(tork::above_zero(INF, "x"));
    EXPECT_TRUE(tork::above_zero(std::numeric_limits<std::uint64_t>::max(), "x"));
    EXPECT_FALSE(tork::above_zero(0, "x"));
    EXPECT_FALSE(tork::above_zero(-3, "x"));
    EXPECT_FALSE(tork::above_zero(NaN, "x"));
    EXPECT_FALSE(tork::above_zero(-INF, "x"));
    // Values that are not numbers throw instead of returning false; otherwise a bit rate sent as
    // text would be judged as a missing one.
    for (const json& bad : {json(nullptr), json("1"), json(true), json::object()})
        EXPECT_THROW(tork::above_zero(bad, "x"), std::invalid_argument) << dump_line(bad);
}

TEST(MetricText, ValuesAsStored) {
    struct Case {
        json value;
        const char* text;  // nullptr: refused
    };
    // Null has a text of its own, but booleans, containers and numbers that are not finite have
    // none and are refused. A whole double keeps its fraction, 25.0 as "25.0", and the largest
    // unsigned value must not wrap to a negative one.
    const Case cases[] = {
        {"h264", "h264"},
        {"", ""},
        {25, "25"},
        {-3, "-3"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {25.0, "25.0"},
        {29.97, "29.97"},
        {1e300, "1e+300"},
        {nullptr, "none"},
        {true, nullptr},
        {json::array({1}), nullptr},
        {json::object(), nullptr},
        {NaN, nullptr},
        {INF, nullptr},
    };
    for (const auto& c : cases) {
        if (c.text) {
            EXPECT_EQ(tork::metric_text(c.value, "v"), c.text) << dump_line(c.value);
        } else {
            EXPECT_THROW(tork::metric_text(c.value, "vfps"), std::invalid_argument)
                << dump_line(c.value);
        }
    }
    // The table already proves that a boolean throws; this looks at the message, which has to name
    // the field so that the log line tells which metric was refused.
    try {
        tork::metric_text(true, "vfps");
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("vfps"), std::string::npos);
    }
    // Narrower than metric_text: text and whole numbers can form part of a key, but null and 1.5,
    // which do have a text as metrics, are refused.
    EXPECT_EQ(tork::key_part("c1", "uid"), "c1");
    EXPECT_EQ(tork::key_part(42, "id"), "42");
    for (const json& bad : {json(nullptr), json(1.5), json(true), json::array()})
        EXPECT_THROW(tork::key_part(bad, "id"), std::invalid_argument) << dump_line(bad);
}

// A pipe as the adapter reports it.
json pipe(const std::string& name, json bitrate, json sequence, json vtime, json atime) {
    return {{"name", name},
            {"vbitrate", 3000},
            {"abitrate", 128},
            {"vinput", "i1"},
            {"ainput", "i1"},
            {"out",
             {{"bitrate", bitrate},
              {"sequence", sequence},
              {"vtime", vtime},
              {"atime", atime},
              {"vcodec", "h264"},
              {"acodec", "aac"},
              {"vfps", 25},
              {"vresolution", "1280x720"}}}};
}

// This helper and the three below take the record by value, so the shared base record stays intact
// and calls can be nested to change several fields.
json with(json p, const std::string& field, json value) {
    p[field] = std::move(value);
    return p;
}
// Sets a field inside "out". It is not the opposite of with(); that is without(), which removes a
// field at the top level.
json with_out(json p, const std::string& field, json value) {
    p["out"][field] = std::move(value);
    return p;
}
json without(json p, const std::string& field) {
    p.erase(field);
    return p;
}
json without_out(json p, const std::string& field) {
    p["out"].erase(field);
    return p;
}

// The outcome of one verdict. The reasons keep the order in which they were logged, and the full
// text is there for failure messages and for checks on DEBUG lines.
struct Judged {
    std::string status;
    std::vector<std::string> info;  // the INFO lines, without "INFO:root:"
    std::string text;
};

// One verdict object sees all pipes in turn, so the reference sequence and the numbers measured so
// far carry over from pipe to pipe, as they would within a channel.
Judged judge(const json& pipes) {
    LevelGuard level(log::Level::Debug);
    testbed::StderrCapture err;
    ChannelVerdict verdict("c1");
    for (const auto& p : pipes) {
        // The reference has to come first: a single pipe gets its own times tested, which works
        // because its sequence has already become the reference.
        verdict.reference(p);
        verdict.evaluate(p);
    }
    // Braces evaluate their items from left to right, so the status is taken before the text is
    // read, and lines logged while taking it are included.
    Judged j{verdict.health_status(), {}, err.text()};
    // The prefix "INFO:root:" is ten characters long, hence the cut at 10.
    for (const auto& l : lines_of(j.text))
        if (l.rfind("INFO:root:", 0) == 0) j.info.push_back(l.substr(10));
    return j;
}

// A bit rate not above 0 ends the tests of that pipe. Otherwise a codec is missed where its
// nominal rate is above 0, then the sequence is tested, and the times are tested if the pipe's
// sequence equals the reference. One failed test settles the channel as unhealthy: with 100, 104,
// 102 the third pipe closes the gap, but the complaint about p2 stands.
TEST(ChannelVerdict, Table) {
    struct Case {
        const char* name;
        json pipes;
        const char* status;
        std::vector<std::string> info;
    };
    // Healthy on its own, so in the rows that change one field of it the outcome is due to that
    // field.
    const json ok = pipe("p1", 3000, 100, 10000, 10000);
    // Times are compared in whole seconds: 10000 and 13999 ms give 10 and 13, whose windows 9 to
    // 11 and 12 to 14 meet, while 14000 gives 14 and leaves 12 open. A pipe off the reference
    // sequence is not tested but still adds its times: B brings in second 20 without a complaint,
    // and C, back on the reference, is the one that reports the gap.
    const Case table[] = {
        {"no pipes", json::array(), "healthy", {}},
        {"one good pipe", {ok}, "healthy", {}},
        {"bit rate 0 skips every other test",
         {with_out(with_out(pipe("p1", 0, 100, 10000, 90000), "vcodec", nullptr), "acodec",
                   nullptr)},
         "unhealthy",
         {"ch c1 p1 bitrate not found"}},
        {"negative bit rate",
         {pipe("p1", -1, 100, 0, 0)},
         "unhealthy",
         {"ch c1 p1 bitrate not found"}},
        {"NaN bit rate", {pipe("p1", NaN, 100, 0, 0)}, "unhealthy", {"ch c1 p1 bitrate not found"}},
        {"video missing",
         {with_out(ok, "vcodec", nullptr)},
         "unhealthy",
         {"ch c1 p1 video not found"}},
        {"audio missing",
         {with_out(ok, "acodec", nullptr)},
         "unhealthy",
         {"ch c1 p1 audio not found"}},
        {"audio-only pipe without video",
         {with(with_out(ok, "vcodec", nullptr), "vbitrate", 0)},
         "healthy",
         {}},
        {"both tracks missing",
         {with_out(with_out(ok, "vcodec", nullptr), "acodec", nullptr)},
         "unhealthy",
         {"ch c1 p1 video not found", "ch c1 p1 audio not found"}},
        {"sequences 100 and 103",
         {pipe("p1", 3000, 100, 10000, 10000), pipe("p2", 3000, 103, 10000, 10000)},
         "healthy",
         {}},
        {"sequences 100 and 104",
         {pipe("p1", 3000, 100, 10000, 10000), pipe("p2", 3000, 104, 10000, 10000)},
         "unhealthy",
         {"ch c1 p2 sequence is out of sync"}},
        {"sequences 100, 104, 102: the third closes the gap",
         {pipe("p1", 3000, 100, 10000, 10000), pipe("p2", 3000, 104, 10000, 10000),
          pipe("p3", 3000, 102, 10000, 10000)},
         "unhealthy",
         {"ch c1 p2 sequence is out of sync"}},
        {"a gap stays until closed and names the pipe that sees it",
         {pipe("p1", 3000, 100, 10000, 10000), pipe("p2", 3000, 110, 10000, 10000),
          pipe("p3", 3000, 101, 10000, 10000), pipe("p4", 0, 101, 10000, 10000)},
         "unhealthy",
         {"ch c1 p2 sequence is out of sync", "ch c1 p3 sequence is out of sync",
          "ch c1 p4 bitrate not found"}},
        {"audio/video 10000 and 13999 ms", {pipe("p1", 3000, 100, 10000, 13999)}, "healthy", {}},
        {"audio/video 10000 and 14000 ms",
         {pipe("p1", 3000, 100, 10000, 14000)},
         "unhealthy",
         {"ch c1 p1 audio/video is out of sync"}},
        {"times of a pipe off the reference sequence are not tested",
         {pipe("A", 3000, 100, 10000, 10000), pipe("B", 3000, 101, 20000, 20000)},
         "healthy",
         {}},
        {"a later pipe on the reference sees the gap",
         {pipe("A", 3000, 100, 10000, 10000), pipe("B", 3000, 101, 20000, 20000),
          pipe("C", 3000, 100, 10000, 10000)},
         "unhealthy",
         {"ch c1 C audio/video is out of sync"}},
        {"the reference comes even from a pipe without bit rate",
         {pipe("p1", 0, 100, 0, 0), pipe("p2", 3000, 100, 10000, 30000)},
         "unhealthy",
         {"ch c1 p1 bitrate not found", "ch c1 p2 audio/video is out of sync"}},
        {"the reference is the first non-null sequence",
         {pipe("p1", 0, nullptr, 0, 0), pipe("p2", 3000, 50, 10000, 30000)},
         "unhealthy",
         {"ch c1 p1 bitrate not found", "ch c1 p2 audio/video is out of sync"}},
        {"null sequences: no reference, no time test",
         {pipe("p1", 3000, nullptr, 10000, 30000)},
         "healthy",
         {}},
        {"null times add no window", {pipe("p1", 3000, 100, nullptr, nullptr)}, "healthy", {}},
        {"huge and fractional times are absorbed",
         {pipe("p1", 3000, 100, 1e300, 10000.5), pipe("p2", 3000, 100, -1e300, 11999)},
         "healthy",
         {}},
        {"sequences far apart",
         {pipe("p1", 3000, 0, 0, 0), pipe("p2", 3000, 9e18, 0, 0)},
         "unhealthy",
         {"ch c1 p2 sequence is out of sync"}},
        {"times far apart",
         {pipe("p1", 3000, 5, std::numeric_limits<std::int64_t>::min(), HIGHEST)},
         "unhealthy",
         {"ch c1 p1 audio/video is out of sync"}},
        {"every test of a pipe runs",
         {pipe("p1", 3000, 100, 0, 0),
          with_out(with_out(pipe("p2", 3000, 200, 0, 9000), "vcodec", nullptr), "acodec", nullptr)},
         "unhealthy",
         {"ch c1 p2 video not found", "ch c1 p2 audio not found",
          "ch c1 p2 sequence is out of sync"}},
    };
    for (const auto& c : table) {
        Judged j = judge(c.pipes);
        EXPECT_EQ(j.status, c.status) << c.name;
        // Comparing the whole list checks the order of the reasons and also that no extra one was
        // logged.
        EXPECT_EQ(j.info, c.info) << c.name << "\n" << j.text;
    }
}

// The line shows the raw values, null and 12999, not the seconds derived from them, and it is
// matched as a whole, with its field order and spacing.
TEST(ChannelVerdict, DebugLineShowsTheReportedTimes) {
    Judged j = judge(json::array({pipe("p1", 3000, 100, nullptr, 12999)}));
    EXPECT_EQ(count_lines(j.text, R"(DEBUG:root:{"name": "p1", "vtime": null, "atime": 12999})"),
              1u)
        << j.text;
}

// What the verdict cannot judge fails the channel.
TEST(ChannelVerdict, Failures) {
    const json ok = pipe("p1", 3000, 100, 10000, 10000);
    const json no_out = without(ok, "out");
    struct Case {
        const char* name;
        json pipes;
    };
    // Null and absent differ here: a null sequence or time is left out of the judgement, while a
    // missing one fails. The second row without a sequence puts a good pipe first, so a reference
    // already exists and the gap has to be noticed later, when the pipe is evaluated. HIGHEST is a
    // whole number but leaves no room for its window.
    const Case cases[] = {
        {"pipe without out", {no_out}},
        {"out without sequence before the reference", {without_out(ok, "sequence")}},
        {"out without sequence at bit rate", {ok, without_out(ok, "sequence")}},
        {"pipe without vbitrate", {without(ok, "vbitrate"), ok}},
        {"out without vtime", {without_out(ok, "vtime")}},
        {"out without atime", {without_out(ok, "atime")}},
        {"bit rate as text", {with_out(ok, "bitrate", "3000")}},
        {"bit rate null", {with_out(ok, "bitrate", nullptr)}},
        {"vbitrate as text", {with(ok, "vbitrate", "3000")}},
        {"sequence as text", {with_out(ok, "sequence", "100")}},
        {"fractional sequence", {with_out(ok, "sequence", 100.5)}},
        {"sequence too large for a window", {with_out(ok, "sequence", HIGHEST)}},
        {"sequence NaN", {with_out(ok, "sequence", NaN)}},
        {"sequence infinite", {with_out(ok, "sequence", INF)}},
    };
    for (const auto& c : cases) {
        ChannelVerdict v("c1");
        // Either call may be the one that throws, depending on the row, so the whole pass is
        // wrapped as one.
        auto run = [&] {
            for (const auto& p : c.pipes) {
                v.reference(p);
                v.evaluate(p);
            }
        };
        // The type is left open because the causes differ, from a missing field to a value of the
        // wrong kind.
        EXPECT_ANY_THROW(run()) << c.name;
    }
}

}  // namespace
