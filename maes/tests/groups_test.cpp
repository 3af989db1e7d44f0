// Input group selection: valid groups, the next group with wrap-around, and the
// assignment of a group's inputs to the pipes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vanta/kel/log.hpp>
#include <vanta/kel/maes/groups.hpp>

#include "testbed/log_lines.hpp"
#include "testbed/stderr_capture.hpp"

namespace vanta::kel::maes {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Exercises check_groups, find_group and find_streams on channels built in memory, with no server
// or store. The two helpers build the JSON that the three calls read. check_groups gives the valid
// groups, find_group picks one from them and the published number, and find_streams returns that
// group's inputs and also writes them into the channel's pipes. Because find_streams changes the
// channel it is given, the tests look at both its result and ch["pipes"]. Log lines are read from
// captured stderr, so a LevelGuard must first let them through.
json input(json id, std::string type, long long group, json vslot = json::array(),
           json aslot = json::array(), long long pid = 1, long long vpid = 256,
           long long apid = 257) {
    return json{{"id", id},         {"type", type},   {"uri", "udp://239.0.0.1:1234"},
                {"group", group},   {"vslot", vslot}, {"aslot", aslot},
                {"pid", pid},       {"vpid", vpid},   {"apid", apid},
                {"miface", nullptr}};
}

// The uid and id are fixed because no test here looks at them; only the inputs and pipes vary.
json channel(json inputs, json pipes = json::array()) {
    return json{{"uid", "ch7"}, {"id", 17}, {"pipes", pipes}, {"in", inputs}};
}

// Holds a log level for one scope. The destructor puts the old one back even when an ASSERT leaves
// the test early, so the shared level does not leak into the next test.
class LevelGuard {
public:
    // The old level is read in the initialiser list, before the body sets the new one; the other
    // order would save the wrong level.
    explicit LevelGuard(log::Level l) : saved_(log::level()) { log::set_level(l); }
    ~LevelGuard() { log::set_level(saved_); }

private:
    log::Level saved_;
};

// Whole vectors are compared, so order and repeats count: groups 2, 1, 2 must give {1, 2}. Type
// names must match exactly, as PulledHls and pulledx are turned down while pulledhls and pulled
// pass.
TEST(CheckGroups, ValidGroupsAscendingWithoutRepeats) {
    struct Case {
        const char* name;
        json inputs;
        std::vector<long long> groups;
        int invalid_lines;
    };
    const Case cases[] = {
        {"no inputs", json::array(), {}, 0},
        {"groups 2, 1, 2",
         json::array({input(1, "pulledhls", 2), input(2, "pushedsrt", 1), input(3, "pulled", 2)}),
         {1, 2},
         0},
        {"all invalid", json::array({input(1, "webrtc", 1), input(2, "PulledHls", 2)}), {}, 2},
        {"pulled matches only itself",
         json::array({input(1, "pulledx", 4), input(2, "pulled", 3)}),
         {3},
         1},
    };
    // The line counted below is logged at info, so a higher level would make each count 0.
    LevelGuard level(log::Level::Info);
    for (const auto& c : cases) {
        testbed::StderrCapture err;
        EXPECT_EQ(check_groups(channel(c.inputs)), c.groups) << c.name;
        std::string text = err.text();
        const int lines = static_cast<int>(testbed::occurrences(text, "invalid. pass"));
        EXPECT_EQ(lines, c.invalid_lines) << c.name << "\n" << text;
    }
}

// The type is judged before the group is read: this input lacks a group and yet nothing is thrown.
// With a valid type the same gap throws, as the next test shows.
TEST(CheckGroups, InvalidInputIsNamedByIdAndItsGroupIsNotRead) {
    LevelGuard level(log::Level::Info);
    json bad = {{"id", "cam-9"}, {"type", "webrtc"}};  // no group at all
    testbed::StderrCapture err;
    EXPECT_TRUE(check_groups(channel(json::array({bad}))).empty());
    EXPECT_THAT(err.text(), HasSubstr("INFO:root:stream cam-9 invalid. pass"));
}

// A missing input list, type or group throws, and so does a group that is text. Only
// std::exception is asked for, so the concrete type may change.
TEST(CheckGroups, MissingFieldsFail) {
    EXPECT_THROW(check_groups(json{{"uid", "x"}}), std::exception);
    EXPECT_THROW(check_groups(channel(json::array({json{{"id", 1}}}))), std::exception);
    json no_group = {{"id", 1}, {"type", "pulledhls"}};
    EXPECT_THROW(check_groups(channel(json::array({no_group}))), std::exception);
    json text_group = {{"id", 1}, {"type", "pulledhls"}, {"group", "two"}};
    EXPECT_THROW(check_groups(channel(json::array({text_group}))), std::exception);
}

// The first input in list order whose group is above the published one wins, and the least valid
// group is the fallback. With 1, 3, 5 and 2 published, 1 is passed over and 3 is taken; with 7
// published nothing is above it, so 1 is taken.
TEST(FindGroup, ChoosesTheNextGroupAndWrapsRound) {
    struct Case {
        const char* name;
        std::vector<long long> listed;  // groups of the inputs in list order (all valid)
        std::optional<long long> published;
        long long expected;
    };
    const Case cases[] = {
        {"no published group: least", {2, 1, 3}, std::nullopt, 1},
        {"published is the greatest: least", {1, 2, 3}, 3, 1},
        {"published above every group: least", {1, 2, 3}, 7, 1},
        {"first greater in list order, not the least greater", {3, 1, 2}, 1, 3},
        {"published 0 with inputs 2, 1", {2, 1}, 0, 2},
        {"published between groups", {1, 3, 5}, 2, 3},
        {"single group equal to published", {2}, 2, 2},
        {"walk 1 -> 2", {1, 2, 3}, 1, 2},
        {"walk 2 -> 3", {1, 2, 3}, 2, 3},
        {"negative published", {1, 2}, -4, 1},
    };
    for (const auto& c : cases) {
        json inputs = json::array();
        for (std::size_t i = 0; i < c.listed.size(); ++i)
            inputs.push_back(input(static_cast<long long>(i), "pulledhls", c.listed[i]));
        json ch = channel(inputs);
        // check_groups returns its groups sorted, so the 3 expected for the list 3, 1, 2 can only
        // come from the channel's own input order. That is why find_group needs both arguments.
        EXPECT_EQ(find_group(ch, check_groups(ch), c.published), c.expected) << c.name;
    }
}

// With no valid group the published 3 has no say, and 0 means no group. The two log lines are
// matched as one string, so nothing may be logged between them.
TEST(FindGroup, NoGroupGivesZeroAndLogsIt) {
    LevelGuard level(log::Level::Debug);
    testbed::StderrCapture err;
    EXPECT_EQ(find_group(channel(json::array()), {}, 3), 0);
    EXPECT_THAT(err.text(), HasSubstr("DEBUG:root:finding group\nDEBUG:root:no group\n"));
}

// Group 2 is valid through input 3 alone. find_streams filters by group and not by type, so the
// webrtc input 1 is returned along with it.
TEST(FindGroup, InvalidInputDecidesWhenItsGroupIsValid) {
    LevelGuard level(log::Level::Debug);
    json ch = channel(
        json::array({input(1, "webrtc", 2), input(2, "pulledhls", 1), input(3, "pulledrtsp", 2)}));
    auto groups = check_groups(ch);
    testbed::StderrCapture err;
    EXPECT_EQ(find_group(ch, groups, 1), 2);
    EXPECT_THAT(err.text(), HasSubstr("DEBUG:root:selected group 2"));
    json selected = find_streams(ch, 2);
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[0]["id"], 1);
    EXPECT_EQ(selected[1]["id"], 3);
}

TEST(FindStreams, AssignsTheGroupsInputsToPipesByName) {
    json pipes = json::array({json{{"name", "p1"}, {"id", 1}}, json{{"name", "p2"}, {"id", 2}},
                              json{{"name", "p1"}, {"id", 3}},
                              json{{"name", "p9"}, {"id", 9}, {"vinput", "old"}}});
    // Input c names p1 in both slots but is in group 2. If it were not left out, it would come
    // after b and p1 would show "c" with 3.400.
    json inputs = json::array({
        input("a", "pulledhls", 1, {"p1"}, {"p2"}, 1, 256, 257),
        input("b", "pulledhls", 1, {"p2", "nope"}, {"p1", "p2"}, 2, 300, 301),
        input("c", "pulledhls", 2, {"p1"}, {"p1"}, 3, 400, 401),
        input("d", "webrtc", 1, json::array(), json::array()),
    });
    json ch = channel(inputs, pipes);
    json selected = find_streams(ch, 1);
    ASSERT_EQ(selected.size(), 3u);  // a, b and the invalid-type d of group 1
    EXPECT_EQ(selected[0]["id"], "a");
    EXPECT_EQ(selected[2]["id"], "d");
    const json& p = ch["pipes"];
    // Both pipes named p1 get the values.
    for (int i : {0, 2}) {
        EXPECT_EQ(p[i]["vinput"], "a");
        EXPECT_EQ(p[i]["vprogram"], "1.256");
        EXPECT_EQ(p[i]["ainput"], "b");  // the later input wins
        EXPECT_EQ(p[i]["aprogram"], "2.301");
    }
    // Inputs are applied in list order: a first gives p2 its audio, then b replaces it. The slot
    // "nope" matches no pipe and is passed over.
    EXPECT_EQ(p[1]["vinput"], "b");
    EXPECT_EQ(p[1]["vprogram"], "2.300");
    EXPECT_EQ(p[1]["ainput"], "b");
    // A pipe that no selected input names keeps what it had.
    EXPECT_EQ(p[3], (json{{"name", "p9"}, {"id", 9}, {"vinput", "old"}}));
    // Fields keep their order: the pipe's own, then the assignment.
    auto it = p[0].begin();
    // This needs a json type that keeps insertion order; with sorted keys the first would be
    // "ainput".
    EXPECT_EQ(it.key(), "name");
    EXPECT_EQ(std::next(it, 2).key(), "vinput");
    EXPECT_EQ(std::next(it, 3).key(), "vprogram");
}

// With no group argument there is no published number to go on from, so of groups 3 and 2 the
// least is taken, although its input is second in the list.
TEST(FindStreams, WithoutGroupTakesTheLeastValidGroup) {
    LevelGuard level(log::Level::Debug);
    json ch =
        channel(json::array({input(1, "pulledhls", 3, {"p"}), input(2, "pulledhls", 2, {"p"})}),
                json::array({json{{"name", "p"}}}));
    testbed::StderrCapture err;
    json selected = find_streams(ch);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0]["id"], 2);
    EXPECT_EQ(ch["pipes"][0]["vinput"], 2);
    EXPECT_THAT(err.text(), HasSubstr("DEBUG:root:finding group"));
}

// A group that no input carries is not an error: the result is an empty array, logged as [], and
// the pipes stay equal to the original.
TEST(FindStreams, GroupWithoutInputsLeavesPipesAlone) {
    LevelGuard level(log::Level::Debug);
    json pipes = json::array({json{{"name", "p"}}});
    json ch = channel(json::array({input(1, "pulledhls", 1, {"p"})}), pipes);
    testbed::StderrCapture err;
    EXPECT_EQ(find_streams(ch, 5), json::array());
    EXPECT_EQ(ch["pipes"], pipes);
    EXPECT_THAT(err.text(), HasSubstr("DEBUG:root:[]\n"));
    // No inputs at all, group 0: the same.
    json empty = channel(json::array(), pipes);
    EXPECT_EQ(find_streams(empty, 0), json::array());
}

// Nothing is rolled back on failure, so a caller that catches the exception holds a channel with a
// half-filled pipe.
TEST(FindStreams, MissingFieldsFailAfterWhatWasAlreadySet) {
    json no_pid = input(1, "pulledhls", 1, {"p"});
    no_pid.erase("pid");
    json ch = channel(json::array({no_pid}), json::array({json{{"name", "p"}}}));
    EXPECT_THROW(find_streams(ch, 1), std::exception);
    EXPECT_EQ(ch["pipes"][0]["vinput"], 1);  // the id is stored before pid is read
    EXPECT_FALSE(ch["pipes"][0].contains("vprogram"));
    // Built by hand because channel() always adds a pipes entry. The lookup must not create the
    // key either, as operator[] on a non-const json would.
    json no_pipes = {{"in", json::array({input(1, "pulledhls", 1, {"p"})})}};
    EXPECT_THROW(find_streams(no_pipes, 1), std::exception);
    EXPECT_FALSE(no_pipes.contains("pipes"));
}

}  // namespace
}  // namespace vanta::kel::maes
