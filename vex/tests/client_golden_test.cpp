// Rules files compared byte for byte with checked-in expected files: the template, one
// publication of each channel record of a small table, and the whole table published into
// one file followed by removals. Set VEX_UPDATE_GOLDEN=1 to write the expected files anew.
#include <gmock/gmock.h>

#include "client_fixture.hpp"

namespace vanta::kel::vex::test {
namespace {

// The name serves both as the trace label and as the base name of the expected file, so two rows
// with one name would compare against the same file. The text is kept as JSON and parsed anew in
// each test, because a publication fills in the record it is given and a shared parsed value would
// carry those additions into the next test.
struct Record {
    const char* name;
    const char* text;
};

// Channel records as the event loop hands them over: live or not, the three kinds of
// packetizer, SRT with and without mux fields, an audio-only channel, a pipe that no input
// names, several inputs on one pipe, and every kind of input.
const Record RECORDS[] = {
    {"vex_srt_mux", R"({
        "uid": "canal1", "id": 10, "live": true, "packetizer": "vex", "gid": 3, "failover": true,
        "switchingSensibility": 2,
        "pack": {"packetizer": "vex", "hls": true, "hlsts": true, "hlsf": false, "dash": false,
                 "srt": true, "srt_port": 20001, "mux_rate": 0, "mux_delay": 40,
                 "max_mux_delay": null, "max_cbr_buffer": 300, "start_cbr_buffer": 0},
        "pipes": [{"name": "por", "id": 101, "vbitrate": 3000, "abitrate": 128},
                  {"name": "eng", "id": 102, "vbitrate": 1500, "abitrate": 96}],
        "out": [],
        "in": [{"id": 501, "type": "pulledsrt", "uri": "srt://10.1.0.5:9000?mode=caller&latency=200&streamid=a+b%2Fc",
                "group": 1, "vslot": ["por", "eng"], "aslot": ["por"], "pid": 1, "vpid": 256, "apid": 257, "miface": null},
               {"id": 502, "type": "pushedmpts", "uri": "udp://239.10.0.1:5000", "group": 1,
                "vslot": [], "aslot": ["eng"], "pid": 1, "vpid": 0, "apid": 258, "miface": "eth1"}]})"},
    {"vex_srt_three_pipes", R"({
        "uid": "canal2", "id": 11, "live": 1, "packetizer": "vex", "gid": "g7",
        "pack": {"hls": true, "hlsts": false, "hlsf": false, "dash": false, "srt": true, "srt_port": 20002},
        "pipes": [{"name": "por", "id": 201, "vbitrate": 4000, "abitrate": 128},
                  {"name": "eng", "id": 202, "vbitrate": 2000, "abitrate": 128},
                  {"name": "spa", "id": 203, "vbitrate": 800, "abitrate": 64}],
        "out": [],
        "in": [{"id": 601, "type": "pulledhls", "uri": "http://cdn.example/live/master.m3u8",
                "group": 2, "vslot": ["por", "eng"], "aslot": ["por", "eng"], "pid": 1, "vpid": 1, "apid": 2},
               {"id": 602, "type": "pulled", "uri": "http://10.2.0.9:8080/stream.ts",
                "group": 2, "vslot": [], "aslot": [], "pid": 1, "vpid": 1, "apid": 2}]})"},
    {"vex2_live_pull", R"({
        "uid": "canal3", "id": 12, "live": true, "packetizer": "vex2", "gid": 5,
        "pack": {"hls": false, "hlsts": false, "hlsf": true, "dash": true, "srt": false,
                 "duration": 4, "window": 10, "is_pull_based": true, "idle_time": 600},
        "pipes": [{"name": "por", "id": 301, "vbitrate": 2500, "abitrate": 128},
                  {"name": "eng", "id": 302, "vbitrate": 0, "abitrate": 96}],
        "out": [],
        "in": [{"id": 701, "type": "pulledrtmp", "uri": "wowz://origin.example:1935/live/wowz://x",
                "group": 0, "vslot": ["por"], "aslot": ["por"], "pid": 1, "vpid": 1, "apid": 2},
               {"id": 702, "type": "pulledrtsp", "uri": "rtsp://cam.example:554/h264",
                "group": 0, "vslot": [], "aslot": ["eng"], "pid": 1, "vpid": 1, "apid": 2}]})"},
    {"other_packetizer", R"({
        "uid": "canal4", "id": 13, "live": true, "packetizer": "vex3", "gid": 6,
        "pack": {"hls": true, "hlsts": true, "hlsf": true, "dash": true, "srt": false, "duration": 9, "window": 9},
        "pipes": [{"name": "por", "id": 401, "vbitrate": 1800, "abitrate": 128},
                  {"name": "radio", "id": 402, "vbitrate": 0, "abitrate": 128}],
        "out": [],
        "in": [{"id": 801, "type": "pushedsrt", "uri": "srt://0.0.0.0:30001?mode=listener",
                "group": 1, "vslot": ["por"], "aslot": ["por"], "pid": 1, "vpid": 481, "apid": 482},
               {"id": 802, "type": "pulleddash", "uri": "https://dash.example/x.mpd",
                "group": 1, "vslot": ["por"], "aslot": [], "pid": 1, "vpid": 491, "apid": 492},
               {"id": 803, "type": "pulledshoutcast", "uri": "http://radio.example:8000/live",
                "group": 1, "vslot": ["por"], "aslot": ["radio"], "pid": 1, "vpid": 0, "apid": 0}]})"},
    {"audio_only", R"({
        "uid": "radio5", "id": 14, "live": true, "packetizer": "vex", "gid": 8,
        "pack": {"hls": true, "hlsts": false, "hlsf": false, "dash": false, "srt": true, "srt_port": 20005,
                 "mux_rate": 2500000},
        "pipes": [{"name": "por", "id": 501, "vbitrate": 0, "abitrate": 96},
                  {"name": "eng", "id": 502, "vbitrate": 0, "abitrate": 64}],
        "out": [],
        "in": [{"id": 901, "type": "pulledmpts", "uri": "http://10.5.0.1:9981/stream/channel/1",
                "group": 1, "vslot": [], "aslot": ["por", "eng"], "pid": 1, "vpid": 0, "apid": 68}]})"},
    {"cameras", R"({
        "uid": "canal-\u00f1-\ud834\udd1e", "id": 15, "live": true, "packetizer": "vex", "gid": 9,
        "pack": {"hls": true, "hlsts": false, "hlsf": false, "dash": false, "srt": false},
        "pipes": [{"name": "portugu\u00eas", "id": 601, "vbitrate": 1200.5, "abitrate": 64},
                  {"name": "b", "id": 602, "vbitrate": 900, "abitrate": 64},
                  {"name": "c", "id": 603, "vbitrate": 700, "abitrate": 0}],
        "out": [],
        "in": [{"id": 1001, "type": "pushedmpts", "uri": "udp://239.20.0.1:6000", "group": 1,
                "vslot": ["portugu\u00eas"], "aslot": ["portugu\u00eas"], "vpid": 33, "apid": 34, "miface": null},
               {"id": 1002, "type": "pushedmpts", "uri": "udp://239.20.0.2:6000", "group": 1,
                "vslot": ["b"], "aslot": ["b"], "vpid": 35, "apid": 36, "miface": "vlan20"},
               {"id": 1003, "type": "pulled", "uri": "", "group": 1,
                "vslot": ["c"], "aslot": [], "vpid": 37, "apid": 38}]})"},
};

// Carries the uid of the record "vex_srt_three_pipes", so publishing it takes out what that record
// put into the file. It has no "in" list, which a live record must have; the path for a channel
// that is off has to manage without it.
constexpr const char* NOT_LIVE = R"({
    "uid": "canal2", "id": 11, "live": false, "packetizer": "vex", "gid": "g7",
    "pack": {"hls": true, "hlsts": false, "hlsf": false, "dash": false, "srt": true, "srt_port": 20002},
    "pipes": [{"name": "por", "id": 201, "vbitrate": 4000, "abitrate": 128}], "out": []})";

class GoldenTest : public ClientTest {
protected:
    // Compares the rules file with the expected file `name`.conf (or writes it).
    void expect_golden(const std::string& name) {
        const std::string path = std::string(VEX_GOLDEN_DIR) + "/" + name + ".conf";
        const std::string actual = read_text(rules_path);
        // Only the presence of the variable counts: an empty value or "0" also turns on writing.
        // In that mode nothing is compared, so a run with it set passes whatever the client wrote,
        // and the new files have to be read through before they are kept.
        if (std::getenv("VEX_UPDATE_GOLDEN")) {
            write_text(path, actual);
            return;
        }
        // A failed ASSERT leaves this helper only, not the test that called it. That is enough to
        // skip the read of an absent file, while the failure is still recorded and the caller's
        // loop goes on to its next record.
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        // The texts are compared, not the parsed documents, so a change in indentation, member
        // order or the way a number is printed fails here even when the JSON means the same.
        EXPECT_EQ(actual, read_text(path)) << "rules file differs from " << path;
    }

    // Gets the template through the client's own save instead of writing it directly: the file
    // starts as an empty object and removing a uid that no channel has makes the client write it
    // out in full. This costs one reload, which tests that count reloads must add. The client has
    // no store to talk to here, so a removal must work without one.
    void from_template() {
        write_text(rules_path, "{}");
        VEXClient client(settings());
        client.delete_("none");
    }

    // Shared by all the clients of one test and never emptied between them, so the keys of earlier
    // records are still there when the next one is published. The expected files therefore also
    // show that leftovers in the store do not reach the rules file.
    testbed::RedisServer redis;
};

// Pins the starting point of the other two tests. If this one fails together with them, look at
// the template first, since every other expected file contains it as well.
TEST_F(GoldenTest, Template) {
    from_template();
    expect_golden("template");
}

TEST_F(GoldenTest, PublicationOfEachRecord) {
    // The file is reset before each record, so each expected file holds the template and one
    // channel only. A new client is made after the reset, so none of them lives on while the file
    // is replaced under it.
    for (const auto& r : RECORDS) {
        SCOPED_TRACE(r.name);
        from_template();
        VEXClient client(settings(redis.settings()));
        json ch = parse_json(r.text);
        client.publish(ch);
        expect_golden(r.name);
    }
}

// Uses one client for the whole run, so that each publication has to keep the entries of the
// channels before it. The fixed clock of the settings is what makes the republish ids, and with
// them the bytes of the file, repeatable.
TEST_F(GoldenTest, WholeTableThenRemovals) {
    from_template();
    VEXClient client(settings(redis.settings()));
    for (const auto& r : RECORDS) {
        json ch = parse_json(r.text);
        client.publish(ch);
    }
    // Two ways of removal are covered: publishing a record that is not live takes out canal2, and
    // delete_ takes out canal4 by uid alone. Of the six channels, canal1, canal3, radio5 and the
    // one with escaped characters in its uid should remain.
    json off = parse_json(NOT_LIVE);
    client.publish(off);
    client.delete_("canal4");
    expect_golden("all_channels");
    // With six records this is 6 + 3 = 9: one save for each record, one in from_template, one for
    // the channel that is off and one for the deletion. A change that saved twice, or skipped the
    // reload on a removal, would leave the file right and fail here.
    EXPECT_EQ(nimble.reloads(), std::size(RECORDS) + 3);  // the template's save included
}

}  // namespace
}  // namespace vanta::kel::vex::test
