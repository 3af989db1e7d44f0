// Input and output entries of the rules, built in the client's document in memory.
#include <gmock/gmock.h>

#include "client_fixture.hpp"

namespace vanta::kel::vex::test {
namespace {

// Runs input(), output() and clean() on the rules held by one client, starting from the template,
// with no rules file or store set up. The three list helpers go through the writable rules();
// tests that must leave the document to the client between calls read it through a const reference
// instead.
class EntriesTest : public ::testing::Test {
protected:
    // Table tests also call this by hand before each case, to drop the entries of the case before.
    void SetUp() override { client.rules() = rules_template(); }

    json& cameras() { return client.rules()["SyncResponse"]["Cameras"]; }
    json& pulls() { return client.rules()["SyncResponse"]["LivePullSettings"]["streams"]; }
    json& outputs() { return client.rules()["SyncResponse"]["Streams"]; }

    // Builds a stream with id 11 of channel ch1. Members of extra replace defaults of the same
    // name or are added at the end; a default can't be taken out this way, so tests that need a
    // missing member erase it afterwards.
    static json stream(const char* type, const char* uri, json extra = json::object()) {
        json s = {{"id", 11},
                  {"type", type},
                  {"uri", uri},
                  {"vslot", json::array({"por"})},
                  {"aslot", json::array({"por"})},
                  {"vpid", 0},
                  {"apid", 0},
                  {"ch_uid", "ch1"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
        return s;
    }

    // No store is started for these tests, so the client gets a free port in place of the default
    // one.
    VEXClient client{[] {
        VEXClientSettings s;
        s.store.port = testbed::free_port();
        return s;
    }()};
};

// Common end of the expected live-pull entries, closing brace included. It starts after idle_time
// and duration because their order depends on the protocol: idle_time comes first for RTMP,
// duration first for RTSP and ICECAST.
constexpr const char* RTSP_TAIL =
    R"("transmux": [], "RtspSettings": {"mode": "TCP_UDP", "http_proxy": ""}})";

TEST_F(EntriesTest, InputEntryOfEachKindOfStream) {
    // The expected entry is the text of one line, so a case checks the order of the members and
    // the kinds of the values, such as port "9000" as text, along with the content.
    struct Case {
        const char* name;
        json stream;
        json pack;
        const char* list;  // "Cameras" or "LivePull"
        std::string expected;
    };
    const json no_pack = json::object();
    const json pull_pack = {{"is_pull_based", true}, {"idle_time", 300}};
    const Case cases[] = {
        {"pulled RTMP, every wowz:// rewritten", stream("pulledrtmp", "wowz://h/app/wowz://x"),
         no_pack, "LivePull",
         std::string(
             R"({"id": 11, "app": "ch1", "stream": "por", "urls": ["rtmp://h/app/rtmp://x"], "protocol": "RTMP", "idle_time": 0, "duration": 0, )") +
             RTSP_TAIL},
        {"RTSP type with an rtmp: uri", stream("pulledrtsp", "rtmp://h/live"), no_pack, "LivePull",
         std::string(
             R"({"id": 11, "app": "ch1", "stream": "por", "urls": ["rtmp://h/live"], "protocol": "RTMP", "idle_time": 0, "duration": 0, )") +
             RTSP_TAIL},
        {"pulled type with a wowz: uri", stream("pulled", "wowz:x"), no_pack, "LivePull",
         std::string(
             R"({"id": 11, "app": "ch1", "stream": "por", "urls": ["wowz:x"], "protocol": "RTMP", "idle_time": 0, "duration": 0, )") +
             RTSP_TAIL},
        {"prefix test is case-sensitive", stream("pulledrtsp", "RTMP://h/wowz://"), pull_pack,
         "LivePull",
         std::string(
             R"({"id": 11, "app": "ch1", "stream": "por", "urls": ["RTMP://h/wowz://"], "protocol": "RTSP", "duration": 0, "idle_time": 300, )") +
             RTSP_TAIL},
        {"Icecast takes the audio slot",
         stream("pulledshoutcast", "http://radio/x", {{"vslot", {"v"}}, {"aslot", {"a"}}}), no_pack,
         "LivePull",
         std::string(
             R"({"id": 11, "app": "ch1", "stream": "a", "urls": ["http://radio/x"], "protocol": "ICECAST", "duration": 0, "idle_time": 0, )") +
             RTSP_TAIL},
        {"RTMP with an empty video slot",
         stream("pulledrtmp", "rtmp://h", {{"vslot", json::array()}, {"aslot", {"eng"}}}),
         pull_pack, "LivePull",
         std::string(
             R"({"id": 11, "app": "ch1", "stream": "eng", "urls": ["rtmp://h"], "protocol": "RTMP", "idle_time": 300, "duration": 0, )") +
             RTSP_TAIL},
        {"pull-SRT: port cut, mode skipped, first value, empty value dropped",
         stream("pulledsrt", "srt://10.0.0.5:9000/live?latency=200&mode=listener&latency=300&x="),
         no_pack, "Cameras",
         R"({"id": 11, "ip": "10.0.0.5", "ch_uid": "ch1", "receive_mode": "pull", "port": "9000", "protocol": "srt", "parameters": [{"name": "latency", "value": "200"}]})"},
        {"pull-SRT without port or query", stream("pulledsrt", "srt://10.0.0.5"), no_pack,
         "Cameras",
         R"({"id": 11, "ip": "10.0.0.5", "ch_uid": "ch1", "receive_mode": "pull", "port": "", "protocol": "srt", "parameters": []})"},
        {"pull-SRT query decoding",
         stream("pulledsrt",
                "srt://h:1?streamid=a+b%2Fc&pass=%E2%82%AC&bad=%ff%zz&noeq&=v#latency=9"),
         no_pack, "Cameras",
         R"({"id": 11, "ip": "h", "ch_uid": "ch1", "receive_mode": "pull", "port": "1", "protocol": "srt", "parameters": [{"name": "streamid", "value": "a b/c"}, {"name": "pass", "value": "\u20ac"}, {"name": "bad", "value": "\ufffd%zz"}, {"name": "", "value": "v"}]})"},
        {"pushed SRT keeps the whole port text",
         stream("pushedsrt", "srt://10.0.0.5:9000?mode=listener"), no_pack, "Cameras",
         R"({"id": 11, "url": "srt://10.0.0.5:9000?mode=listener", "ip": "10.0.0.5", "port": "9000?mode=listener", "protocol": "srt", "ch_uid": "ch1", "receive_mode": "push"})"},
        {"HLS without a port", stream("pulledhls", "http://cdn.example/live/x.m3u8"), no_pack,
         "Cameras",
         R"({"id": 11, "url": "http://cdn.example/live/x.m3u8", "ip": "cdn.example/live/x.m3u8", "port": "", "protocol": "hls", "ch_uid": "ch1"})"},
        {"pushed MPEG-TS with an interface",
         stream("pushedmpts", "udp://239.1.1.1:1234", {{"miface", "eth1"}}), no_pack, "Cameras",
         R"({"id": 11, "url": "udp://239.1.1.1:1234", "ip": "239.1.1.1", "port": "1234", "protocol": "udp", "ch_uid": "ch1", "miface": "eth1"})"},
        {"pushed MPEG-TS without an interface",
         stream("pushedmpts", "udp://239.1.1.1:1234", {{"miface", nullptr}}), no_pack, "Cameras",
         R"({"id": 11, "url": "udp://239.1.1.1:1234", "ip": "239.1.1.1", "port": "1234", "protocol": "udp", "ch_uid": "ch1"})"},
        {"pulled over HTTPS", stream("pulled", "https://h:8080/s"), no_pack, "Cameras",
         R"({"id": 11, "url": "https://h:8080/s", "ip": "h", "port": "8080/s", "protocol": "http", "ch_uid": "ch1"})"},
        {"pulled MPEG-TS over UDP", stream("pulledmpts", "udp://h:5"), no_pack, "Cameras",
         R"({"id": 11, "url": "udp://h:5", "ip": "h", "port": "5", "protocol": "", "ch_uid": "ch1"})"},
        {"DASH", stream("pulleddash", "http://h:80/m.mpd"), no_pack, "Cameras",
         R"({"id": 11, "url": "http://h:80/m.mpd", "ip": "h", "port": "80/m.mpd", "protocol": "", "ch_uid": "ch1"})"},
        {"unknown type, text id", stream("weird", "x:y:z", {{"id", "in-7"}}), no_pack, "Cameras",
         R"({"id": "in-7", "url": "x:y:z", "ip": "y", "port": "z", "protocol": "", "ch_uid": "ch1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed because most cases share id 11: without a fresh document, a later live pull or
        // pull-SRT stream would get the earlier entry back instead of a new one.
        SetUp();
        json entry = client.input(c.stream, c.pack);
        EXPECT_EQ(dump_line(entry), c.expected);
        // Both lists are empty in the template, so one entry here and none in the other list shows
        // where the new entry went, and that it went nowhere else.
        json& list = std::string(c.list) == "Cameras" ? cameras() : pulls();
        json& other = std::string(c.list) == "Cameras" ? pulls() : cameras();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0], entry);
        EXPECT_TRUE(other.empty());
    }
}

TEST_F(EntriesTest, IdleTimeOnlyForPullBasedPacks) {
    // The flag is judged by its truth value: 1 switches the idle time on, while false, null or a
    // missing flag gives 0 even if a time is present. A time of 45.5 is passed on without
    // rounding.
    const std::pair<json, json> cases[] = {
        {json::object(), 0},
        {{{"is_pull_based", true}}, 0},
        {{{"is_pull_based", true}, {"idle_time", 300}}, 300},
        {{{"is_pull_based", false}, {"idle_time", 300}}, 0},
        {{{"is_pull_based", nullptr}, {"idle_time", 300}}, 0},
        {{{"is_pull_based", 1}, {"idle_time", 45.5}}, 45.5},
    };
    for (const auto& [pack, idle] : cases) {
        SCOPED_TRACE(dump_line(pack));
        // All cases use stream id 11, and a known live pull is returned unchanged, so without this
        // the first case's idle time of 0 would come back each time.
        SetUp();
        EXPECT_EQ(client.input(stream("pulledrtsp", "rtsp://h"), pack).at("idle_time"), idle);
    }
}

TEST_F(EntriesTest, ExistingEntriesAreFoundNotDuplicated) {
    // The same stream feeding two pipes, or both tracks.
    json s = stream("pulledsrt", "srt://h:1");
    json first = client.input(s, json::object());
    EXPECT_EQ(client.input(s, json::object()), first);
    EXPECT_EQ(cameras().size(), 1u);

    // A pushed SRT stream at the address of the pull-SRT camera gets that camera back.
    json pushed = stream("pushedsrt", "srt://h:1", {{"id", 12}});
    // The id is new and the pull-SRT camera holds no url, so the match comes from the address: ip
    // "h" and port "1".
    json found = client.input(pushed, json::object());
    EXPECT_EQ(found.at("id"), 11);
    EXPECT_EQ(found.at("receive_mode"), "pull");
    EXPECT_EQ(cameras().size(), 1u);

    // An entry of another channel, found by its url, keeps that channel's uid.
    json other = stream("pulledhls", "http://h/x.m3u8", {{"id", 20}, {"ch_uid", "ch2"}});
    client.input(other, json::object());
    json mine = stream("pulled", "http://h/x.m3u8", {{"id", 21}});
    EXPECT_EQ(client.input(mine, json::object()).at("ch_uid"), "ch2");
    EXPECT_EQ(cameras().size(), 2u);

    // A live pull with the same id is returned as it is, not refreshed.
    json pull = stream("pulledrtmp", "rtmp://a");
    // The SRT camera already has id 11, yet this pull is appended: ids are looked up within one
    // list, not across cameras and live pulls.
    client.input(pull, json::object());
    // Differs from the stored pull in uri, type and channel; only the id 11 is the same, and that
    // decides.
    json changed = stream("pulledrtsp", "rtsp://b", {{"ch_uid", "ch9"}});
    json again = client.input(changed, {{"is_pull_based", true}, {"idle_time", 5}});
    EXPECT_EQ(again.at("urls"), json::array({"rtmp://a"}));
    EXPECT_EQ(again.at("protocol"), "RTMP");
    EXPECT_EQ(pulls().size(), 1u);
}

// Lookups across a run of calls that leave the document to the client (as a publication
// does): entries removed by a clean are not found again, the next entry with the same url
// or address is, and ids compare as values.
TEST_F(EntriesTest, LookupsFollowTheListsThroughCleanAndAppend) {
    // Pairs that compete for one lookup: cam_a and cam_b share url and address, addr_a and addr_b
    // only the address g and 7. In each pair the first belongs to chA, so cleaning chA must hand
    // the lookup on to the second.
    const json cam_a = {{"id", 2},    {"url", "http://h/x.m3u8"}, {"ip", "h/x.m3u8"},
                        {"port", ""}, {"protocol", "hls"},        {"ch_uid", "chA"}};
    json cam_b = cam_a;
    cam_b["id"] = 3;
    cam_b["ch_uid"] = "chB";
    json addr_a = {{"id", 4}, {"url", "udp://g:7"}, {"ip", "g"}, {"port", "7"}, {"ch_uid", "chA"}};
    json addr_b = addr_a;
    addr_b["id"] = 5;
    addr_b["url"] = "udp://other";
    addr_b["ch_uid"] = "chB";
    const json numbered = {{"id", 6}, {"ip", "n"}, {"port", "1"}, {"ch_uid", "chC"}};
    // An id may be any JSON value, even an array, and the entry lacks url, ip and port, so lookups
    // must cope with entries that have none of them.
    const json odd = {{"id", json::array({7})}, {"ch_uid", "chC"}};
    const json pull_a = {{"id", 8}, {"app", "chA"}, {"urls", {"rtmp://a"}}};
    cameras() = json::array({cam_a, cam_b, addr_a, addr_b, numbered, odd});
    pulls() = json::array({pull_a});
    // Checks during the run read through this const reference, because cameras() and pulls() hand
    // out the document for writing, and the test is about calls with no such access between them.
    const VEXClient& seen = client;
    auto camera_ids = [&] {
        std::vector<json> ids;
        for (const auto& c : seen.rules()["SyncResponse"]["Cameras"]) ids.push_back(c.at("id"));
        return ids;
    };
    const json none = json::object();

    // Two cameras have this url; the first in the list wins, and the stream's own id 40 is not
    // used.
    EXPECT_EQ(client.input(stream("pulled", "http://h/x.m3u8", {{"id", 40}}), none).at("id"), 2);
    // The number 6.0 equals the stored 6, so this finds the entry by id although its address, n
    // and 1, is not that of the uri.
    EXPECT_EQ(client.input(stream("pulledsrt", "srt://h:1", {{"id", 6.0}}), none), numbered);
    EXPECT_EQ(client.input(stream("pulledsrt", "srt://h:1", {{"id", {7}}}), none), odd);
    EXPECT_EQ(client.input(stream("pulledrtmp", "rtmp://z", {{"id", 8}}), none), pull_a);

    // Takes out cameras 2 and 4 and the live pull 8. The entries behind them move up, so a
    // position remembered from before would now point at the wrong entry.
    client.clean("chA");
    // The url and the address now lead to the other channel's entries.
    EXPECT_EQ(client.input(stream("pulled", "http://h/x.m3u8", {{"id", 41}}), none), cam_b);
    EXPECT_EQ(
        client.input(stream("pushedmpts", "udp://g:7", {{"id", 42}, {"miface", nullptr}}), none),
        addr_b);
    // Both lookups after the clean found an entry, so nothing was appended: just the four
    // survivors remain, in their old order.
    EXPECT_EQ(camera_ids(), (std::vector<json>{3, 5, 6, json::array({7})}));
    EXPECT_EQ(client.input(stream("pulled", "tcp://n:1", {{"id", 44}}), none), numbered);
    // A removed id is appended anew; an id of text is not the number.
    EXPECT_EQ(client.input(stream("pulledrtmp", "rtmp://y", {{"id", 8}}), none).at("urls"),
              json::array({"rtmp://y"}));
    // The text "6" does not match the number 6, unlike 6.0 above, so a second camera is appended
    // beside the numbered one.
    EXPECT_EQ(client.input(stream("pulledsrt", "srt://h:2", {{"id", "6"}}), none).at("id"), "6");
    EXPECT_EQ(camera_ids(), (std::vector<json>{3, 5, 6, json::array({7}), "6"}));
    EXPECT_EQ(seen.rules()["SyncResponse"]["LivePullSettings"]["streams"].size(), 1u);

    // A change made through the document itself is seen by the next lookup.
    cameras().erase(0);
    // With cam_b erased by hand no camera has this url or address any more, so the stream is
    // appended under its own id 45 instead of returning 3.
    EXPECT_EQ(client.input(stream("pulled", "http://h/x.m3u8", {{"id", 45}}), none).at("id"), 45);
    // The erase moved this entry up one place; the lookup by id must still reach it, and must not
    // take the later camera with the text id "6".
    EXPECT_EQ(client.input(stream("pulledsrt", "srt://h:3", {{"id", 6}}), none), numbered);
}

TEST_F(EntriesTest, EmptyUriIsNeverLookedUp) {
    json s = stream("pulled", "");
    client.input(s, json::object());
    // Same stream, same id 11, and still a second camera: the id is no lookup key for this type,
    // and an empty uri skips the lookups by url and address.
    client.input(s, json::object());
    ASSERT_EQ(cameras().size(), 2u);
    EXPECT_EQ(dump_line(cameras()[1]),
              R"({"id": 11, "url": "", "ip": "", "port": "", "protocol": "", "ch_uid": "ch1"})");
    // A uri without ":" has no address either and finds the first camera whose address is
    // empty.
    json bare = stream("pulledhls", "nocolon", {{"id", 30}});
    EXPECT_EQ(client.input(bare, json::object()).at("url"), "");
    EXPECT_EQ(cameras().size(), 2u);
}

TEST_F(EntriesTest, FailingInputLeavesTheDocument) {
    // Each stream breaks off at a different need: no slot name in either list, an empty audio slot
    // for Icecast (which does not fall back to the video slot), miface absent rather than null, a
    // uri that is a number, and no ch_uid.
    const json bad[] = {
        stream("pulledrtmp", "rtmp://h", {{"vslot", json::array()}, {"aslot", json::array()}}),
        stream("pulledshoutcast", "http://h", {{"aslot", json::array()}}),
        [] {
            json s = stream("pushedmpts", "udp://h:1");
            s.erase("miface");
            return s;
        }(),
        stream("pulled", "x", {{"uri", 5}}),
        [] {
            json s = stream("pulledsrt", "srt://h:1");
            s.erase("ch_uid");
            return s;
        }(),
    };
    // Taken once and compared after each case with no reset between, so an entry has to be
    // complete before it is put into its list.
    const json before = client.rules();
    for (const auto& s : bad) {
        SCOPED_TRACE(dump_line(s));
        EXPECT_THROW(client.input(s, json::object()), std::exception);
        EXPECT_EQ(client.rules(), before);
    }
}

TEST_F(EntriesTest, OutputEntries) {
    const json cam_v = {{"id", 1}, {"protocol", "srt"}};
    const json cam_a = {{"id", 2}, {"protocol", "udp"}};
    const json pull = {{"id", 3}, {"protocol", "RTMP"}};
    // Makes a pipe with both rates set and no inputs; extra adds the inputs or replaces a rate.
    auto pipe = [](json extra) {
        json p = {{"id", 100}, {"name", "por"}, {"vbitrate", 2000}, {"abitrate", 128},
                  {"vpid", 4}, {"apid", 5},     {"ch_uid", "ch1"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
        return p;
    };
    struct Case {
        const char* name;
        json pipe;
        std::string expected;  // "null" for no entry
    };
    // An entry needs at least one input, and none of its inputs may be a live pull, here RTMP or
    // ICECAST; otherwise the result is null. A track is then written only if it has an input and a
    // rate other than zero: cam_v with vbitrate 2000 gives {"cam": 1, "pid": 4}, with vbitrate 0
    // no video member. An entry without any track is still written.
    const Case cases[] = {
        {"video and audio", pipe({{"vinput", cam_v}, {"ainput", cam_a}}),
         R"({"id": 100, "app": "ch1", "stream": "por", "video": {"cam": 1, "pid": 4}, "audio": {"cam": 2, "pid": 5}})"},
        {"no inputs", pipe({}), "null"},
        {"live-pull audio beside a camera", pipe({{"vinput", cam_v}, {"ainput", pull}}), "null"},
        {"live-pull video", pipe({{"vinput", json{{"id", 3}, {"protocol", "ICECAST"}}}}), "null"},
        {"ICY is not a live-pull protocol here",
         pipe({{"vinput", json{{"id", 3}, {"protocol", "ICY"}}}}),
         R"({"id": 100, "app": "ch1", "stream": "por", "video": {"cam": 3, "pid": 4}})"},
        {"video input without video rate", pipe({{"vinput", cam_v}, {"vbitrate", 0}}),
         R"({"id": 100, "app": "ch1", "stream": "por"})"},
        {"both rates zero",
         pipe({{"vinput", cam_v}, {"ainput", cam_a}, {"vbitrate", 0}, {"abitrate", 0.0}}),
         R"({"id": 100, "app": "ch1", "stream": "por"})"},
        {"audio only", pipe({{"ainput", cam_a}, {"vbitrate", 0}}),
         R"({"id": 100, "app": "ch1", "stream": "por", "audio": {"cam": 2, "pid": 5}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        json out = client.output(c.pipe);
        EXPECT_EQ(dump_line(out), c.expected);
        // A null result must also leave the list alone, not append a null element.
        if (c.expected == "null") {
            EXPECT_TRUE(outputs().empty());
        } else {
            ASSERT_EQ(outputs().size(), 1u);
            EXPECT_EQ(outputs()[0], out);
        }
    }
}

TEST_F(EntriesTest, OutputMergesIntoAnEntryWithTheSameId) {
    // Shares only the id with the new output. Its audio and extra members are absent from the new
    // entry and must outlive the merge, and app must keep its place while changing its value.
    outputs().push_back(
        parse_json(R"({"id": 100, "app": "old", "audio": {"cam": 9, "pid": 9}, "extra": 1})"));
    // Belongs to the same channel and must stay a separate entry: the id decides the merge, not
    // the app.
    outputs().push_back(parse_json(R"({"id": 101, "app": "ch1", "stream": "eng"})"));
    json p = {{"id", 100},       {"name", "por"},
              {"vbitrate", 1},   {"abitrate", 0},
              {"vpid", 4},       {"apid", 5},
              {"ch_uid", "ch1"}, {"vinput", {{"id", 1}, {"protocol", "srt"}}}};
    // The result holds just what this pipe produced; the old audio is seen only in the stored
    // entry.
    json out = client.output(p);
    EXPECT_EQ(dump_line(out),
              R"({"id": 100, "app": "ch1", "stream": "por", "video": {"cam": 1, "pid": 4}})");
    ASSERT_EQ(outputs().size(), 2u);
    EXPECT_EQ(
        dump_line(outputs()[0]),
        R"({"id": 100, "app": "ch1", "audio": {"cam": 9, "pid": 9}, "extra": 1, "stream": "por", "video": {"cam": 1, "pid": 4}})");
}

TEST_F(EntriesTest, CleanFollowsEntriesThatChangeHandsOrAreAppended) {
    outputs() = json::array({parse_json(R"({"id": 100, "app": "old"})"),
                             parse_json(R"({"id": 101, "app": "ch1", "stream": "eng"})")});
    const json cam_b = {{"id", 2}, {"url", "udp://b:1"}, {"ch_uid", "chB"}};
    cameras() = json::array({{{"id", 49}, {"url", "http://a/0.m3u8"}, {"ch_uid", "ch1"}}, cam_b});
    const VEXClient& seen = client;
    // The document as it stands after each step.
    auto sync = [&]() -> const json& { return seen.rules()["SyncResponse"]; };
    const json none = json::object();
    json p = {{"id", 100},       {"name", "por"},
              {"vbitrate", 1},   {"abitrate", 0},
              {"vpid", 4},       {"apid", 5},
              {"ch_uid", "ch1"}, {"vinput", {{"id", 1}, {"protocol", "srt"}}}};

    client.clean("nobody");
    client.output(p);  // the entry of "old" is now the channel's
    client.input(stream("pulled", "http://a/1.m3u8", {{"id", 50}}), none);
    client.clean("ch1");
    EXPECT_EQ(sync()["Streams"], json::array());
    EXPECT_EQ(sync()["Cameras"], json::array({cam_b}));

    // Appended anew and cleaned again; the other channel's entry stays.
    client.input(stream("pulled", "http://a/2.m3u8", {{"id", 51}}), none);
    client.output(p);
    client.output(p);  // merged into the entry it appended
    client.clean("old");
    EXPECT_EQ(sync()["Streams"].size(), 1u);
    client.clean("ch1");
    EXPECT_EQ(sync()["Streams"], json::array());
    EXPECT_EQ(sync()["Cameras"], json::array({cam_b}));
    // The lookups still find the entries that moved, and none of those taken out.
    EXPECT_EQ(client.input(stream("pulled", "udp://b:1", {{"id", 60}}), none), cam_b);
    EXPECT_EQ(client.input(stream("pulledsrt", "srt://b:1", {{"id", 2}}), none), cam_b);
    EXPECT_EQ(client.input(stream("pulled", "http://a/2.m3u8", {{"id", 61}}), none).at("id"), 61);
    EXPECT_EQ(client.input(stream("pulledsrt", "srt://a:1", {{"id", 51}}), none).at("protocol"),
              "srt");
    EXPECT_EQ(client.input(stream("pulled", "http://a/2.m3u8", {{"id", 62}}), none).at("id"), 61);
    client.clean("chB");
    EXPECT_EQ(sync()["Cameras"].size(), 2u);
    EXPECT_EQ(client.input(stream("pulledsrt", "srt://a:1", {{"id", 51}}), none).at("protocol"),
              "srt");
    EXPECT_EQ(sync()["Cameras"].size(), 2u);
}

TEST_F(EntriesTest, FailingOutputLeavesTheDocument) {
    // The failures are a rate given as text, an input that is a number instead of an object, and a
    // pipe without an id.
    const json bad[] = {
        {{"id", 1},
         {"name", "por"},
         {"ch_uid", "c"},
         {"vinput", {{"id", 1}, {"protocol", "srt"}}},
         {"vbitrate", "fast"},
         {"vpid", 1}},
        {{"id", 1}, {"name", "por"}, {"ch_uid", "c"}, {"vinput", 5}},
        {{"name", "por"},
         {"ch_uid", "c"},
         {"ainput", {{"id", 1}, {"protocol", "srt"}}},
         {"abitrate", 1},
         {"apid", 1}},
    };
    // The cases share this one snapshot and no reset, so a failed output that had already merged
    // or appended something would show at once.
    const json before = client.rules();
    for (const auto& p : bad) {
        SCOPED_TRACE(dump_line(p));
        EXPECT_THROW(client.output(p), std::exception);
        EXPECT_EQ(client.rules(), before);
    }
}

}  // namespace
}  // namespace vanta::kel::vex::test
