#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <vanta/kel/packetizer/health_status.hpp>
#include <vanta/kel/tork/ep_client.hpp>
#include <vanta/kel/tork/ep_monitor.hpp>
#include <vanta/kel/tork/tork.hpp>

#include "testbed/bus_listener.hpp"
#include "testbed/nested_json.hpp"
#include "tork_test_support.hpp"

using namespace vanta::kel;
using namespace tork_test;
using testbed::AdapterStandIn;
using testbed::BusListener;
using testbed::metrics_document;
using tork::EPClient;

namespace {

// A good input record. Its id becomes part of the keys, so i1 gives st:i1:bitrate and five more;
// tests damage single members to reach the failure paths.
json input(const std::string& id) {
    return {{"id", id},        {"protocol", "udp"}, {"bitrate", 4000}, {"vbitrate", 3500},
            {"abitrate", 128}, {"vcodec", "h264"},  {"acodec", "aac"}};
}

// The figures of a pipe's output. Sequence is compared between the pipes of one channel: 100
// beside 101 passes, 100 beside 104 is out of sync.
json out(json bitrate = 3000, json sequence = 100) {
    return {{"bitrate", bitrate}, {"sequence", sequence},      {"vtime", 10000},
            {"atime", 10500},     {"vcodec", "h264"},          {"acodec", "aac"},
            {"vfps", 29.97},      {"vresolution", "1920x1080"}};
}

// The two input slots are json so that a test can pass null or a number. The vbitrate here is not
// what the pipe's bitrate key holds; that comes from the bitrate in out, so out(2500, 101) stores
// 2500.
json pipe(const std::string& name, json vinput, json ainput, json o = out()) {
    return {{"name", name},     {"vbitrate", 3000}, {"abitrate", 128},
            {"vinput", vinput}, {"ainput", ainput}, {"out", o}};
}

json channel(const std::string& uid, json in, json pipes, json live = true) {
    return {{"uid", uid}, {"live", live}, {"in", in}, {"pipes", pipes}};
}

// A live channel with one input and one good pipe.
json simple(const std::string& uid) {
    // The input id is derived from the uid, c1 giving c1-in, so channels built this way do not
    // write to each other's input keys.
    return channel(uid, json::array({input(uid + "-in")}),
                   json::array({pipe("p1", uid + "-in", uid + "-in")}));
}

// A missing record reads as <nil>, so that it can be compared as text like any verdict.
std::string status_of(const std::string& uid) {
    return shared_redis().health_status(uid).value_or("<nil>");
}

class Monitor : public testing::Test {
protected:
    void SetUp() override { shared_redis().cmd({"FLUSHALL"}); }

    // One cycle against the stand-in with the logger at DEBUG; returns standard error.
    std::string cycle(const json& document) {
        adapter.metrics(document);
        return run_cycle();
    }
    // Kept apart from cycle() for tests that script an answer which is no metrics document, or
    // stop the adapter.
    std::string run_cycle() {
        LevelGuard level(log::Level::Debug);
        testbed::StderrCapture err;
        monitor->cycle();
        return err.text();
    }

    // The order of these members matters: the client's initialiser uses the adapter's port and the
    // pauses, and the monitor is made from the client. Destruction runs the other way, so the
    // monitor goes first.
    AdapterStandIn adapter;
    Pauses pauses;
    EPClient client{"wep", adapter.port(), 30, false, settings_for(pauses)};
    std::unique_ptr<tork::EPMonitor> monitor = client.monitor();
};

// The first of the two INFO lines a failed cycle writes; the second carries the error's text. It
// names wep, so a test with another adapter spells out its own.
const std::string CYCLE_FAILED = "INFO:root:No wep channels configured or wep is down";

TEST_F(Monitor, NoChannelsRaisesTheEndpointNotice) {
    // Subscribed before the cycle runs, because Redis does not keep published messages for later
    // subscribers.
    BusListener bus(shared_redis().settings(), "ev:*");
    // The second round shows that the notice is raised again while the list stays empty, not just
    // when it becomes empty.
    for (int round = 0; round < 2; ++round) {
        std::string err = cycle(metrics_document(json::array()));
        EXPECT_EQ(count_lines(err, "DEBUG:root:none channels configured"), 1u) << err;
        auto events = bus.take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"ev:1:sv:notice:ep:wep", "1"}));
    }
    // Each round pauses 60 s for the empty list and then the 4 s that close the cycle.
    EXPECT_EQ(pauses.taken(), (std::vector<long long>{60, 4, 60, 4}));
    EXPECT_EQ(key_count(), 0);
}

TEST_F(Monitor, LiveChannelIsMirrored) {
    json in = json::array({input("i1"), input("i2")});
    // The second input differs from the first, so values written under the wrong id would show.
    // The fraction in 5000.5 must survive as text.
    in[1]["protocol"] = "srt";
    in[1]["bitrate"] = 5000.5;
    // The slot of p2 is the number 7, which is stored as the text 7. Its sequence of 101 is one
    // ahead of p1, close enough for a healthy verdict.
    json pipes = json::array({pipe("p1", "i1", "i2"), pipe("p2", 7, "i1", out(2500, 101))});
    std::string err = cycle(metrics_document(json::array({channel("c1", in, pipes)})));
    EXPECT_EQ(count_lines(err, "DEBUG:root:c1"), 1u) << err;
    EXPECT_EQ(count_prefix(err, "ERROR"), 0u) << err;

    struct Key {
        std::string key;
        std::string value;
        bool expires;
    };
    // Protocols and the slots vin and ain stay until they are changed, while measured figures
    // expire. The list is a sample: each input has 6 keys and each pipe 7, and the key count after
    // the loop accounts for the rest.
    const Key keys[] = {
        {"st:i1:protocol", "udp", false},
        {"st:i1:bitrate", "4000", true},
        {"st:i1:vbitrate", "3500", true},
        {"st:i1:abitrate", "128", true},
        {"st:i1:vcodec", "h264", true},
        {"st:i1:acodec", "aac", true},
        {"st:i2:protocol", "srt", false},
        {"st:i2:bitrate", "5000.5", true},
        {"ch:c1:st:p1:vin", "i1", false},
        {"ch:c1:st:p1:ain", "i2", false},
        {"ch:c1:st:p1:bitrate", "3000", true},
        {"ch:c1:st:p1:acodec", "aac", true},
        {"ch:c1:st:p1:vcodec", "h264", true},
        {"ch:c1:st:p1:vfps", "29.97", true},
        {"ch:c1:st:p1:vresolution", "1920x1080", true},
        {"ch:c1:st:p2:vin", "7", false},
        {"ch:c1:st:p2:ain", "i1", false},
        {"ch:c1:st:p2:bitrate", "2500", true},
    };
    for (const auto& k : keys) {
        EXPECT_EQ(get(k.key), k.value) << k.key;
        if (k.expires) {
            // Redis answers -1 for a key without expiry and -2 for a missing key, so a value above
            // 0 rules out both.
            EXPECT_GT(ttl(k.key), 0) << k.key;
            EXPECT_LE(ttl(k.key), METRIC_TTL) << k.key;
        } else {
            EXPECT_EQ(ttl(k.key), -1) << k.key;
        }
    }
    // 12 input keys, 14 pipe keys, the health record and its marker.
    EXPECT_EQ(key_count(), 12 + 14 + 2);
    EXPECT_EQ(status_of("c1"), "healthy");
    EXPECT_EQ(pauses.taken(), (std::vector<long long>{4}));
}

TEST_F(Monitor, NullSlotDeletesTheKeyEveryCycle) {
    json pipes = json::array({pipe("p1", nullptr, "i1")});
    for (int round = 0; round < 2; ++round) {
        // The old value is put back in each round, so the second one fails if the monitor
        // remembers having cleared the slot and skips the delete.
        shared_redis().cmd({"SET", "ch:c1:st:p1:vin", "old"});
        cycle(metrics_document(json::array({channel("c1", json::array(), pipes)})));
        EXPECT_EQ(get("ch:c1:st:p1:vin"), "<nil>");
        // The channel lists no inputs, yet i1 is stored: a slot is not checked against the
        // channel's inputs.
        EXPECT_EQ(get("ch:c1:st:p1:ain"), "i1");
    }
}

// A metric reported as null is stored as "none" instead of failing the stream or channel.
TEST_F(Monitor, NullMetricsAreStoredAsNone) {
    json in = json::array({input("i1")});
    // Null is a value that is present. A member that is missing altogether takes the failure path
    // instead, as the test that erases vcodec shows.
    in[0]["acodec"] = nullptr;
    json o = out();
    o["vfps"] = nullptr;
    o["acodec"] = nullptr;
    json p = pipe("p1", "i1", "i1", o);
    p["abitrate"] = 0;  // a pipe without audio
    cycle(metrics_document(json::array({channel("c1", in, json::array({p}))})));
    // Unlike a null slot, which deletes its key, a null metric leaves the text none behind.
    EXPECT_EQ(get("st:i1:acodec"), "none");
    EXPECT_EQ(get("st:i1:vcodec"), "h264");
    EXPECT_EQ(get("ch:c1:st:p1:vfps"), "none");
    EXPECT_EQ(get("ch:c1:st:p1:acodec"), "none");
    EXPECT_EQ(get("ch:c1:st:p1:vresolution"), "1920x1080");
    EXPECT_EQ(status_of("c1"), "healthy");
}

TEST_F(Monitor, ChannelsThatAreNotLive) {
    // Null, zero and empty text count as not live, just like false.
    for (json live : {json(false), json(0), json(nullptr), json("")}) {
        shared_redis().cmd({"FLUSHALL"});
        json ch = simple("c1");
        ch["live"] = live;
        ch.erase("uid");  // never read for a channel that is not live
        std::string err = cycle(metrics_document(json::array({ch})));
        EXPECT_EQ(key_count(), 0) << dump_line(live);
        EXPECT_EQ(count_prefix(err, "ERROR"), 0u) << err;
        // No INFO line means the cycle did not count as failed, though it found nothing to mirror.
        EXPECT_EQ(count_prefix(err, "INFO"), 0u) << err;
    }
}

TEST_F(Monitor, EmptyLiveChannelIsHealthy) {
    std::string err =
        cycle(metrics_document(json::array({channel("c1", json::array(), json::array())})));
    EXPECT_EQ(count_lines(err, "DEBUG:root:c1"), 1u);
    // With no pipes there is nothing to find fault with, so the verdict is healthy and not absent.
    EXPECT_EQ(status_of("c1"), "healthy");
    EXPECT_EQ(key_count(), 2);  // the health record and its marker only
}

TEST_F(Monitor, InputStreamFailureSkipsTheRestOfThatStream) {
    // Fields are written in the order protocol, bitrate, vbitrate, abitrate, vcodec, acodec, and
    // the first bad one stops that input. So i1 keeps four keys, i2 stops at its third field, and
    // i3 is complete.
    json in = json::array({input("i1"), input("i2"), input("i3")});
    in[0].erase("vcodec");
    in[1]["vbitrate"] = json::array({1});  // neither text nor a number
    std::string err = cycle(
        metrics_document(json::array({channel("c1", in, json::array({pipe("p1", "i3", "i3")}))})));
    for (const char* k : {"protocol", "bitrate", "vbitrate", "abitrate"})
        EXPECT_NE(get(std::string("st:i1:") + k), "<nil>") << k;
    EXPECT_EQ(get("st:i1:vcodec"), "<nil>");
    EXPECT_EQ(get("st:i1:acodec"), "<nil>");
    EXPECT_NE(get("st:i2:bitrate"), "<nil>");
    EXPECT_EQ(get("st:i2:vbitrate"), "<nil>");
    EXPECT_EQ(get("st:i2:acodec"), "<nil>");
    EXPECT_EQ(get("st:i3:acodec"), "aac");
    EXPECT_EQ(count_prefix(err, "ERROR:root:error parsing incoming stream: "), 2u) << err;
    // An input's failure is one plain line, while a failed channel also logs a traceback. The
    // verdict does not depend on it either, so c1 is still reported.
    EXPECT_EQ(count_prefix(err, "Traceback"), 0u) << err;
    EXPECT_EQ(status_of("c1"), "healthy");
}

TEST_F(Monitor, ChannelFailureSkipsTheRestOfThatChannel) {
    json bad = simple("c1");
    bad["pipes"].push_back(pipe("p2", "i1", "i1"));
    // The slots of p2 are stored before out is read, so its vin survives the failure. The pipe
    // after it is not reached.
    bad["pipes"][1].erase("out");
    bad["pipes"].push_back(pipe("p3", "i1", "i1"));
    json no_live = simple("c2");
    // A missing live fails the channel, whereas a null one merely means that it is not live.
    no_live.erase("live");
    std::string err = cycle(metrics_document(json::array({bad, no_live, simple("c3")})));
    EXPECT_EQ(count_prefix(err, "ERROR:root:ch c1: "), 1u) << err;
    EXPECT_EQ(count_prefix(err, "ERROR:root:ch c2: "), 1u) << err;
    EXPECT_EQ(count_prefix(err, "Traceback"), 2u) << err;
    EXPECT_EQ(get("ch:c1:st:p1:bitrate"), "3000");  // written before the failure
    EXPECT_EQ(get("ch:c1:st:p2:vin"), "i1");
    EXPECT_EQ(get("ch:c1:st:p3:vin"), "<nil>");
    EXPECT_EQ(status_of("c1"), "<nil>");
    EXPECT_EQ(status_of("c2"), "<nil>");
    EXPECT_EQ(status_of("c3"), "healthy");
    // Failed channels do not fail the cycle: c3 is still handled and the only pause is the usual 4
    // s.
    EXPECT_EQ(count_lines(err, CYCLE_FAILED), 0u);
    EXPECT_EQ(pauses.taken(), (std::vector<long long>{4}));
}

// A live channel without a uid is not handled like other channel failures: it ends the cycle. What
// c1 wrote before it stays, and c3 is not reached.
TEST_F(Monitor, LiveChannelWithoutUidEndsTheCycle) {
    json no_uid = simple("c2");
    no_uid.erase("uid");
    std::string err = cycle(metrics_document(json::array({simple("c1"), no_uid, simple("c3")})));
    auto lines = lines_of(err);
    auto at = std::find(lines.begin(), lines.end(), CYCLE_FAILED);
    ASSERT_NE(at, lines.end()) << err;
    // Checks that a line follows before the ones below read it.
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ((at + 1)->rfind("INFO:root:", 0), 0u);
    EXPECT_NE((at + 1)->find("uid"), std::string::npos) << *(at + 1);
    EXPECT_EQ(count_prefix(err, "Traceback"), 0u) << err;
    EXPECT_EQ(status_of("c1"), "healthy");
    EXPECT_EQ(status_of("c3"), "<nil>");
    EXPECT_EQ(pauses.taken(), (std::vector<long long>{60, 4}));
}

// A cycle of many channels: a channel that fails mid-pass, wherever it falls among the
// others, loses only its own report and keeps the writes made before its failure.
TEST_F(Monitor, ManyChannelsEachRecordedOnItsOwn) {
    constexpr int CHANNELS = 1200;
    // The first and last of the cycle, the last of a run of the store's and the first of
    // the next, and one inside a run.
    constexpr int BROKEN[] = {0, 199, 200, 777, CHANNELS - 1};
    json channels = json::array();
    for (int c = 0; c < CHANNELS; ++c) channels.push_back(simple("c" + std::to_string(c)));
    for (int broken : BROKEN) {
        json& ch = channels[broken];
        ch["pipes"].push_back(pipe("p2", nullptr, nullptr));
        // The nameless pipe comes second, so the channel's input and p1 are already written when
        // it fails.
        ch["pipes"][1].erase("name");
    }
    const std::string err = cycle(metrics_document(channels));
    // The bitrates expire within seconds: all of them are read at once, right after the
    // cycle, so that a slow machine does not see the first ones gone by the time it gets
    // to the last.
    std::vector<std::string> mget{"MGET"};
    // Each channel adds two keys and MGET answers in the order of its keys, with nil for a missing
    // one. Channel 777 is therefore read back at elements 1554 and 1555.
    for (int c = 0; c < CHANNELS; ++c) {
        const std::string uid = "c" + std::to_string(c);
        mget.push_back("st:" + uid + "-in:bitrate");
        mget.push_back("ch:" + uid + ":st:p1:bitrate");
    }
    const Reply bitrates = shared_redis().cmd(mget);
    ASSERT_EQ(bitrates.elements.size(), 2u * CHANNELS);
    auto text = [](const Reply& r) { return r.text().value_or("<nil>"); };
    std::size_t healthy = 0;
    for (int c = 0; c < CHANNELS; ++c) {
        const std::string uid = "c" + std::to_string(c);
        // The broken channels are not left out here, which proves that their writes before the
        // failure were kept.
        EXPECT_EQ(text(bitrates.elements[2 * c]), "4000") << uid;
        EXPECT_EQ(text(bitrates.elements[2 * c + 1]), "3000") << uid;
        if (status_of(uid) == "healthy") ++healthy;
    }
    // One for each entry of BROKEN is missing: 1200 - 5 = 1195.
    EXPECT_EQ(healthy, static_cast<std::size_t>(CHANNELS - 5));
    for (int broken : BROKEN) {
        const std::string uid = "c" + std::to_string(broken);
        EXPECT_EQ(status_of(uid), "<nil>") << uid;
        EXPECT_EQ(count_prefix(err, "ERROR:root:ch " + uid + ": "), 1u) << uid;
    }
}

TEST_F(Monitor, FailedFetches) {
    struct Case {
        const char* name;
        std::function<void(AdapterStandIn&)> script;
    };
    // Some of these answers fail to parse and others parse but have no usable list of channels;
    // both must end the same way. 1e400 is valid JSON text but lies beyond the range of a double,
    // about 1.8e308.
    const Case cases[] = {
        {"empty body", [](AdapterStandIn& a) { a.metrics_empty(); }},
        {"not JSON", [](AdapterStandIn& a) { a.metrics_text("Service Unavailable"); }},
        {"number overflow", [](AdapterStandIn& a) { a.metrics_text(R"({"channels": [1e400]})"); }},
        {"error status without channels",
         [](AdapterStandIn& a) {
             a.metrics_error(503, {{"error", "busy"}});
         }},
        {"channels not a list",
         [](AdapterStandIn& a) {
             a.metrics(json{{"channels", {{"uid", "c1"}}}});
         }},
        {"document not an object", [](AdapterStandIn& a) { a.metrics(json::array({1})); }},
    };
    BusListener bus(shared_redis().settings(), "ev:*");
    for (const auto& c : cases) {
        // The fixture's record of pauses runs on through the test, so it is emptied for each case.
        pauses.seconds.clear();
        c.script(adapter);
        std::string err = run_cycle();
        EXPECT_EQ(count_lines(err, CYCLE_FAILED), 1u) << c.name << "\n" << err;
        EXPECT_EQ(count_prefix(err, "INFO:root:"), 2u) << c.name << "\n" << err;
        EXPECT_EQ(pauses.taken(), (std::vector<long long>{60, 4})) << c.name;
    }
    // An answer that cannot be read raises no notice, unlike an empty list, so a subscriber is not
    // told that the adapter has no channels when that is unknown.
    EXPECT_TRUE(bus.take().empty());
    EXPECT_EQ(key_count(), 0);
}

TEST_F(Monitor, DeeplyNestedAnswersFailTheCycleNamingTheAdapter) {
    // The adapter's name and address stand within the error text, so the log shows whose answer
    // was refused.
    const std::string source = "wep http://127.0.0.1:" + std::to_string(adapter.port()) + "/epi: ";
    std::vector<std::pair<std::string, std::string>> answers = testbed::deep_documents("c1");
    // The other shapes come from the testbed; this one puts a record nested 100000 deep inside an
    // otherwise normal list, far past the limit of 1000 levels.
    answers.emplace_back(
        "channels of a deep record",
        R"({"channels": [)" + testbed::record_with_nested_member("c1", 100000) + "]}");
    int cycles = 0;
    for (const auto& [shape, body] : answers) {
        SCOPED_TRACE(shape);
        pauses.seconds.clear();
        adapter.metrics_text(body);
        std::string err = run_cycle();
        EXPECT_EQ(count_lines(err, CYCLE_FAILED), 1u) << err;
        EXPECT_EQ(count_prefix(err, "INFO:root:[json.exception.parse_error.101] parse error: " +
                                        source + "nested deeper than 1000 levels"),
                  1u)
            << err;
        EXPECT_EQ(pauses.taken(), (std::vector<long long>{60, 4}));
        // The next cycle reads the next answer.
        const std::string next = "next" + std::to_string(++cycles);
        // A new uid for each round, so a healthy record left by an earlier one cannot satisfy the
        // check.
        cycle(metrics_document(json::array({simple(next)})));
        EXPECT_EQ(status_of(next), "healthy");
    }
}

TEST_F(Monitor, AdapterDown) {
    // A refused connection must end like an unreadable answer: the failure line, 60 s and then 4
    // s, and no event.
    adapter.stop();
    BusListener bus(shared_redis().settings(), "ev:*");
    std::string err = run_cycle();
    EXPECT_EQ(count_lines(err, CYCLE_FAILED), 1u) << err;
    EXPECT_EQ(pauses.taken(), (std::vector<long long>{60, 4}));
    EXPECT_TRUE(bus.take().empty());
}

TEST_F(Monitor, VerdictIsRecordedWithItsEvents) {
    json sick = simple("bad");
    // A bit rate of 0 counts as not found and makes the channel unhealthy.
    sick["pipes"][0]["out"]["bitrate"] = 0;
    // Here p2 is four ahead of p1 in sequence, 104 against 100, which is too far apart. Both pipes
    // have good bit rates, so the sequence alone decides.
    json unsynced = channel(
        "late", json::array(),
        json::array({pipe("p1", "i", "i", out(3000, 100)), pipe("p2", "i", "i", out(3000, 104))}));
    BusListener bus(shared_redis().settings(), "ev:1:sv:error:*");
    std::string err = cycle(metrics_document(json::array({simple("good"), sick, unsynced})));
    EXPECT_EQ(count_lines(err, "INFO:root:ch bad p1 bitrate not found"), 1u) << err;
    EXPECT_EQ(count_lines(err, "INFO:root:ch late p2 sequence is out of sync"), 1u) << err;
    EXPECT_EQ(status_of("good"), "healthy");
    EXPECT_GT(ttl("ch:good:health"), 0);
    EXPECT_EQ(status_of("bad"), "unhealthy");
    EXPECT_EQ(status_of("late"), "unhealthy");
    auto events = bus.take();
    // Sorted so that the order in which the two events arrive does not matter.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events,
              (std::vector<std::pair<std::string, std::string>>{
                  {"ev:1:sv:error:ch:bad", "unhealthy"}, {"ev:1:sv:error:ch:late", "unhealthy"}}));
    // Healthy reports build up the budget; an unhealthy one while it is high is not stored.
    cycle(metrics_document(json::array({simple("good")})));
    cycle(metrics_document(json::array({simple("good")})));
    // By now good has had three healthy reports, one from the first cycle and these two. The
    // budget is read as the time its health record has left.
    EXPECT_GE(ttl("ch:good:health"), 45);
    // The sick record now reports under the uid good. The verdict is unhealthy, but it neither
    // replaces the record nor raises an event.
    sick["uid"] = "good";
    cycle(metrics_document(json::array({sick})));
    EXPECT_EQ(status_of("good"), "healthy");
    EXPECT_TRUE(bus.take().empty());
}

// Values that no JSON text carries but a record may hold: they take the failure paths.
TEST_F(Monitor, NumbersThatAreNotFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    json in = json::array({input("i1"), input("i2")});
    in[0]["vbitrate"] = inf;
    json c1 = channel("c1", in, json::array({pipe("p1", "i2", "i2")}));
    json nan_rate = simple("c0");
    nan_rate["pipes"][0]["out"]["bitrate"] = nan;
    json inf_rate = simple("c2");
    inf_rate["pipes"][0]["out"]["bitrate"] = inf;
    json c3 = simple("c3");
    c3["pipes"][0]["out"]["vtime"] = inf;
    c3["pipes"][0]["out"]["atime"] = -1e300;
    std::string err;
    {
        LevelGuard level(log::Level::Debug);
        testbed::StderrCapture capture;
        // Called directly, past the fetch. No exception comes out and the failures are still
        // logged by channel, so that handling lies inside _process_channel and not in the cycle
        // around it.
        monitor->_process_channel(c1);
        monitor->_process_channel(nan_rate);
        monitor->_process_channel(inf_rate);
        monitor->_process_channel(c3);
        err = capture.text();
    }
    EXPECT_EQ(count_prefix(err, "ERROR:root:error parsing incoming stream: "), 1u) << err;
    EXPECT_EQ(get("st:i1:bitrate"), "4000");
    // The infinite vbitrate stops i1 after its bitrate was written, and i2 is complete.
    EXPECT_EQ(get("st:i1:vbitrate"), "<nil>");
    EXPECT_EQ(get("st:i2:vbitrate"), "3500");
    EXPECT_EQ(status_of("c1"), "healthy");
    // A bit rate that is NaN is not above 0, and cannot be stored: the channel fails after
    // its verdict's line, with no report.
    EXPECT_EQ(count_lines(err, "INFO:root:ch c0 p1 bitrate not found"), 1u) << err;
    EXPECT_EQ(count_prefix(err, "ERROR:root:ch c0: "), 1u) << err;
    EXPECT_EQ(status_of("c0"), "<nil>");
    // Nor can an infinite one.
    EXPECT_EQ(count_prefix(err, "ERROR:root:ch c2: "), 1u) << err;
    EXPECT_EQ(status_of("c2"), "<nil>");
    // Times that are not finite add no window.
    EXPECT_EQ(status_of("c3"), "healthy");
}

// A write the store refuses takes the failure path of its level.
TEST_F(Monitor, WritesRefusedByTheStore) {
    shared_redis().cmd({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
    // With a limit of one byte and no eviction, Redis refuses commands that would need more
    // memory, while the connection itself stays good.
    shared_redis().cmd({"CONFIG", "SET", "maxmemory", "1"});
    std::string err = cycle(metrics_document(json::array({simple("c1")})));
    // Lifted at once, as 0 means no limit; the store is shared, and later tests could not write to
    // it otherwise.
    shared_redis().cmd({"CONFIG", "SET", "maxmemory", "0"});
    // The message names the first write of the input, its protocol. The channel then goes on to
    // its pipes and fails at their first write, vin.
    EXPECT_EQ(count_prefix(err, "ERROR:root:error parsing incoming stream: SET st:c1-in:protocol"),
              1u)
        << err;
    EXPECT_EQ(count_prefix(err, "ERROR:root:ch c1: SET ch:c1:st:p1:vin refused"), 1u) << err;
    EXPECT_EQ(status_of("c1"), "<nil>");
}

TEST(MonitorStore, StoreDown) {
    AdapterStandIn adapter;
    Pauses pauses;
    tork::EPClientSettings s = settings_for(pauses);
    // The port has to be changed before the client and its monitor are built, so this test does
    // without the fixture, which makes both on its own.
    s.monitor.store.port = testbed::free_port();
    EPClient client("fep", adapter.port(), 60, false, s);
    auto monitor = client.monitor();
    LevelGuard level(log::Level::Debug);
    {
        // Each cycle has a capture of its own, so the lines of one are not counted for the other.
        testbed::StderrCapture err;
        adapter.metrics(metrics_document(json::array({simple("c1"), simple("c2")})));
        monitor->cycle();
        EXPECT_EQ(count_prefix(err.text(), "ERROR:root:ch c1: "), 1u) << err.text();
        EXPECT_EQ(count_prefix(err.text(), "ERROR:root:ch c2: "), 1u) << err.text();
    }
    {
        testbed::StderrCapture err;
        // An empty list makes the cycle publish its notice, which the missing store prevents. That
        // turns a readable answer into a failed cycle.
        adapter.metrics(metrics_document(json::array()));
        monitor->cycle();
        EXPECT_EQ(count_lines(err.text(), "INFO:root:No fep channels configured or fep is down"),
                  1u)
            << err.text();
    }
    // A failed notice fails the cycle before its own pause.
    EXPECT_EQ(pauses.taken(), (std::vector<long long>{4, 60, 4}));
}

// The thread: a failure before its loop is logged and retried after the cycle pause; no
// exception leaves it.
TEST(MonitorThread, StartFailureIsRetried) {
    shared_redis().cmd({"FLUSHALL"});
    AdapterStandIn adapter;
    adapter.metrics(metrics_document(json::array({simple("c1")})));
    Pauses pauses;
    tork::EPClientSettings s = settings_for(pauses);
    std::atomic<int> attempts{0};
    s.monitor.broker_factory = [&](const StoreSettings& store) -> std::shared_ptr<Store> {
        // Only the first call throws; the second attempt gets a real broker.
        if (attempts++ == 0) throw std::runtime_error("no store today");
        return tork::build_broker(store);
    };
    // The failed start uses up one of the three, with pauses of 60 and 4. Two cycles of 4 s each
    // follow, which gives the four pauses and two GETs expected below. The limit also lets the
    // thread end, so that join() returns.
    s.monitor.max_cycles = 3;
    EPClient client("wep", adapter.port(), 30, false, s);
    LevelGuard level(log::Level::Info);
    testbed::StderrCapture err;
    auto monitor = client.monitor();
    monitor->start();
    monitor->join();
    EXPECT_EQ(count_lines(err.text(), "INFO:root:monitor starting"), 2u) << err.text();
    EXPECT_EQ(count_prefix(err.text(), "ERROR:root:monitor of wep: no store today"), 1u)
        << err.text();
    EXPECT_EQ(pauses.taken(), (std::vector<long long>{60, 4, 4, 4}));
    EXPECT_EQ(adapter.server().count("GET", "/epi"), 2u);
    EXPECT_EQ(status_of("c1"), "healthy");
}

TEST(MonitorThread, VerboseMonitorRaisesTheLevel) {
    LevelGuard level(log::Level::Warning);
    EPClient client("wep", 1, 30);
    // Built directly, as the client's monitor() does not ask for verbose.
    tork::EPMonitor quiet(client);
    EXPECT_EQ(log::level(), log::Level::Warning);
    tork::EPMonitor loud(client, true);
    EXPECT_EQ(log::level(), log::Level::Debug);
}

}  // namespace

namespace {

// Channels of the adapter whose uid cannot name a channel are skipped, one WARNING line
// each, and get no key, event or health record; the channels around them are mirrored.
TEST_F(Monitor, ChannelsWithBadUidsAreSkipped) {
    // The colon separates the parts of a key, so the first uid would land among the keys of c1,
    // pipe p1. The line break would start a log line of its own, and the empty uid would leave a
    // gap in the key.
    const std::string bad[] = {"c1:st:p1", "c1 x", "c1\nERROR:root:FORGED", "", "c1\x1b"};
    json channels = json::array({simple("good")});
    for (const auto& uid : bad) {
        json ch = simple("x");
        ch["uid"] = uid;
        ch["pipes"][0]["out"]["bitrate"] = 0;  // would be unhealthy
        channels.push_back(ch);
    }
    channels.push_back(simple("also"));
    BusListener bus(shared_redis().settings(), "ev:*");
    std::string err = cycle(metrics_document(channels));
    EXPECT_EQ(count_prefix(err, "WARNING:root:refused uid"), 5u) << err;
    EXPECT_EQ(testbed::count_containing(err, "from the wep adapter's metrics"), 5u) << err;
    // The uid with the line break holds this very prefix, so a count of zero also shows that it
    // was not logged as it stands.
    EXPECT_EQ(count_prefix(err, "ERROR:root:"), 0u) << err;
    EXPECT_EQ(status_of("good"), "healthy");
    EXPECT_EQ(status_of("also"), "healthy");
    // The skipped channels all have a bit rate of 0 and would have raised error events had they
    // been judged.
    EXPECT_TRUE(bus.take().empty());
    for (const auto& key : shared_redis().cmd({"KEYS", "*"}).strings())
        EXPECT_TRUE(key.rfind("ch:good:", 0) == 0 || key.rfind("ch:also:", 0) == 0 ||
                    key.rfind("st:good-in:", 0) == 0 || key.rfind("st:also-in:", 0) == 0)
            << key;
}

// Input ids and pipe names of the adapter are parts of keys too: one that the rule of uids
// refuses is skipped with one WARNING line naming it and the adapter, and gets no key;
// the channel's other inputs and pipes are mirrored as ever.
TEST_F(Monitor, InputIdsAndPipeNamesWithBadPartsAreSkipped) {
    // Each part serves once as an input id and once as a pipe name. The last is 300 characters
    // long and otherwise plain, so the rule covers length as well as characters.
    const std::string bad[] = {
        "in:bitrate", "in x",           "in\nERROR:root:FORGED", "",
        "in\x1b",     "in\xe2\x80\xae", "in\xe2\x80\x8b",        std::string(300, 'i')};
    json inputs = json::array({input("good-in")});
    json pipes = json::array({pipe("p1", "good-in", "good-in")});
    for (const auto& part : bad) {
        inputs.push_back(input(part));
        pipes.push_back(pipe(part, "good-in", "good-in", out(0)));  // would be unhealthy
    }
    std::string err = cycle(metrics_document(json::array({channel("good", inputs, pipes)})));
    EXPECT_EQ(count_prefix(err, "WARNING:root:refused input id"), std::size(bad)) << err;
    EXPECT_EQ(count_prefix(err, "WARNING:root:refused pipe name"), std::size(bad)) << err;
    // Both kinds of warning name the adapter: 8 refused ids and 8 refused names make 16 lines.
    EXPECT_EQ(testbed::count_containing(err, "from the wep adapter's metrics"), 2 * std::size(bad))
        << err;
    EXPECT_EQ(count_prefix(err, "ERROR:root:"), 0u) << err;
    // Had any refused pipe been judged, its bit rate of 0 would have made the channel unhealthy.
    EXPECT_EQ(status_of("good"), "healthy");
    EXPECT_EQ(get("st:good-in:bitrate"), "4000");
    EXPECT_EQ(get("ch:good:st:p1:bitrate"), "3000");
    for (const auto& key : shared_redis().cmd({"KEYS", "*"}).strings()) {
        // Input keys begin with st: and pipe keys hold :st: further in, so each kind has its own
        // check. The channel's health keys match neither and are passed over.
        if (key.rfind("st:", 0) == 0) {
            EXPECT_EQ(key.rfind("st:good-in:", 0), 0u) << key;
        }
        if (key.find(":st:") != std::string::npos) {
            EXPECT_EQ(key.rfind("ch:good:st:p1:", 0), 0u) << key;
        }
    }
}

}  // namespace
