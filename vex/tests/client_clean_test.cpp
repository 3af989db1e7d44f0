// Removal of a channel from the rules.
#include <gmock/gmock.h>

#include "client_fixture.hpp"

namespace vanta::kel::vex::test {
namespace {

// Path of one list that a clean filters, and the entry field that holds the channel's uid there.
// The uid sits under ch_uid, app, id or name depending on the list.
struct ListOf {
    const char* section;  // null: directly below SyncResponse
    const char* list;
    const char* field;
};
// Both the filling of a document and the expected result of a clean are worked out from this
// table. A test also picks HttpOriginApps by its position, LISTS[7], so a new row belongs at the
// end.
const ListOf LISTS[] = {
    {nullptr, "Cameras", "ch_uid"},          {nullptr, "Streams", "app"},
    {"LivePullSettings", "streams", "app"},  {"RtmpPublishSettings", "settings", "ch_uid"},
    {"UDPSenderSettings", "settings", "id"}, {"RtmpSettings", "abr", "app"},
    {"RtmpSettings", "apps", "app"},         {"HttpOriginApps", "apps", "name"},
};

// Returns a reference into doc, so callers append to or replace the list in place. A missing
// section or list throws in at() instead of being created.
json& list_of(json& doc, const ListOf& l) {
    json& sync = doc.at("SyncResponse");
    return l.section ? sync.at(l.section).at(l.list) : sync.at(l.list);
}

// A document with entries of the channels a, b and c interleaved in every list, and a
// second RTMP listener added by hand.
json populated() {
    json doc = rules_template();
    // n runs on across lists and uids: the first round of "a" gets 1 to 8, the round of "b" 9 to
    // 16, up to 40. Two entries of one uid therefore differ, and a changed order shows in a
    // comparison.
    int n = 0;
    for (const char* uid : {"a", "b", "c", "b", "a"}) {
        for (const auto& l : LISTS) list_of(doc, l).push_back(json{{l.field, uid}, {"n", ++n}});
    }
    doc["SyncResponse"]["RtmpSettings"]["interfaces"].push_back(
        json{{"ip", "10.0.0.1"}, {"port", 1935}});
    doc["SyncResponse"]["CamerasHash"] = "777";
    return doc;
}

class CleanTest : public ClientTest {};

TEST_F(CleanTest, TakesOnlyTheChannelsEntriesAndKeepsTheOrder) {
    for (const char* uid : {"a", "b", "c", "nobody", "liven"}) {
        SCOPED_TRACE(uid);
        VEXClient client(settings());
        client.rules() = populated();
        json expected = populated();
        // The listeners go back to this single one whatever the uid, even for "nobody", which
        // matches no entry.
        expected["SyncResponse"]["RtmpSettings"]["interfaces"] =
            parse_json(R"([{"ip": "0.0.0.0", "port": 1925}])");
        for (const auto& l : LISTS) {
            json kept = json::array();
            for (const auto& e : list_of(expected, l))
                if (e.at(l.field) != uid) kept.push_back(e);
            list_of(expected, l) = kept;
        }
        client.clean(uid);
        EXPECT_EQ(client.rules(), expected);
        // The template's "liven" entries go only with the uid "liven".
        bool liven_kept = list_of(client.rules(), LISTS[7]).at(0) == json{{"name", "liven"}};
        // populated() appends behind the template's entries, so position 0 holds "liven" until it
        // is removed and the first "a" entry moves up.
        EXPECT_EQ(liven_kept, std::string(uid) != "liven");
    }
}

TEST_F(CleanTest, EqualityIsStrictAboutKinds) {
    VEXClient client(settings());
    client.rules() = rules_template();
    auto& senders = client.rules()["SyncResponse"]["UDPSenderSettings"]["settings"];
    senders.push_back(json{{"id", 5}});
    senders.push_back(json{{"id", "5"}});
    client.clean("5");
    EXPECT_EQ(client.rules()["SyncResponse"]["UDPSenderSettings"]["settings"],
              parse_json(R"([{"id": 5}])"));
}

TEST_F(CleanTest, DeleteOfAnUnknownUidStillRewritesAndReloads) {
    write_text(rules_path, dump_line(populated()));  // one line: the rewrite shows
    VEXClient client(settings());                    // its store is down: delete needs none
    client.delete_("nobody");
    json expected = populated();
    expected["SyncResponse"]["RtmpSettings"]["interfaces"] =
        parse_json(R"([{"ip": "0.0.0.0", "port": 1925}])");
    EXPECT_EQ(read_text(rules_path), dump_indented(expected, 4));
    EXPECT_EQ(nimble.reloads(), 1u);
}

TEST_F(CleanTest, EntryWithoutItsFieldFailsEveryOperation) {
    json doc = populated();
    // Without ch_uid there is nothing to compare with the uid; that counts as an error, not as an
    // entry of some other channel.
    doc["SyncResponse"]["Cameras"].push_back(json{{"id", 99}});  // written by hand
    write_text(rules_path, dump_indented(doc, 4));
    const std::string before = read_text(rules_path);
    VEXClient client(settings());
    EXPECT_THROW(client.delete_("a"), std::exception);
    json ch = {{"uid", "a"}, {"live", false}};
    EXPECT_THROW(client.publish(ch), std::exception);
    EXPECT_EQ(read_text(rules_path), before);
    EXPECT_EQ(nimble.reloads(), 0u);
}

TEST_F(CleanTest, MissingSectionFailsAndSavesNothing) {
    json doc = rules_template();
    doc["SyncResponse"].erase("HttpOriginApps");
    write_text(rules_path, dump_indented(doc, 4));
    const std::string before = read_text(rules_path);
    VEXClient client(settings());
    EXPECT_THROW(client.delete_("a"), std::exception);
    EXPECT_EQ(read_text(rules_path), before);
    EXPECT_EQ(nimble.reloads(), 0u);
}

TEST_F(CleanTest, HashesKeepTheirLoadedValues) {
    json doc = rules_template();
    std::vector<std::pair<std::string, std::string>> hashes;
    int n = 0;
    auto& sync = doc["SyncResponse"];
    // Each hash gets a value of its own, h1, h2 and so on, so a swapped hash shows as well as a
    // recomputed one.
    for (const char* h : {"RoutesHash", "CamerasHash", "StreamsHash"})
        sync[h] = "h" + std::to_string(++n);
    sync["ServerAuthorizationProperties"]["ServerAuthPropertiesHash"] = "h" + std::to_string(++n);
    for (auto it = sync.begin(); it != sync.end(); ++it)
        if (it->is_object() && it->contains("hash")) (*it)["hash"] = "h" + std::to_string(++n);
    write_text(rules_path, dump_indented(doc, 4));

    testbed::RedisServer redis;
    VEXClient client(settings(redis.settings()));
    json ch = small_channel("x", true);
    // Copied before the first publish, so the second starts from the same channel whatever the
    // first does to ch.
    json again = ch;
    client.publish(ch);
    client.delete_("x");
    client.publish(again);
    json saved = file_rules();
    auto& s = saved["SyncResponse"];
    for (auto it = sync.begin(); it != sync.end(); ++it) {
        if (it.key().find("Hash") != std::string::npos) {
            EXPECT_EQ(s.at(it.key()), *it) << it.key();
        }
        if (it->is_object() && it->contains("hash")) {
            EXPECT_EQ(s.at(it.key()).at("hash"), it->at("hash")) << it.key();
        }
    }
    // ServerAuthPropertiesHash lies one level deeper and is not named "hash", so the loop above
    // passes it by; comparing the whole section covers it.
    EXPECT_EQ(s.at("ServerAuthorizationProperties"), sync.at("ServerAuthorizationProperties"));
}

}  // namespace
}  // namespace vanta::kel::vex::test
