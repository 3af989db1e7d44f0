// Channel publication and removal: the rules file, the store keys (seen through the
// server's MONITOR stream) and the reloads that the stand-in receives.
#include <gmock/gmock.h>

#include <memory>
#include <random>
#include <set>

#include "client_fixture.hpp"

namespace vanta::kel::vex::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Argv = std::vector<std::string>;

// Every command the redis-server receives from others, read from its MONITOR stream up to
// a sentinel of our own.
class StoreMonitor {
public:
    // The stream starts here: a command sent before the monitor exists is not reported, so tests
    // build it after their preparations and before the publication they watch. Once MONITOR is
    // accepted, this connection serves just to read the stream.
    explicit StoreMonitor(const testbed::RedisServer& redis)
        : redis_(redis), conn_(redis.settings()) {
        if (conn_.command({"MONITOR"}).str != "OK") throw std::runtime_error("MONITOR refused");
    }

    // The sentinel goes out over another connection than the one being read. Redis runs commands
    // one after another, so what a finished publish() sent stands in the stream before the ECHO. A
    // second call returns what came since the first.
    std::vector<Argv> commands() {
        redis_.cmd({"ECHO", "monitor-sentinel"});
        std::vector<Argv> out;
        for (;;) {
            auto r = conn_.read(std::chrono::seconds(5));
            if (!r) throw std::runtime_error("MONITOR stream ended before the sentinel");
            Argv argv = parse(r->str);
            if (argv == Argv{"ECHO", "monitor-sentinel"}) return out;
            out.push_back(std::move(argv));
        }
    }

private:
    // 1700000000.123456 [0 127.0.0.1:5555] "DEL" "a" "b"
    static Argv parse(const std::string& line) {
        // The search begins after the bracket that closes the client's address, so the time and
        // address are skipped. A line without a bracket gives an empty list, because a search from
        // npos finds nothing.
        Argv argv;
        std::size_t i = line.find(']');
        while ((i = line.find('"', i)) != std::string::npos) {
            std::string arg;
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    char n = line[++i];
                    // Redis prints unprintable bytes as two hex digits. For \x41, i stands on the
                    // x, "41" becomes the byte 'A', and i moves to the 1, from where the loop's
                    // own step goes on to the next character.
                    if (n == 'x' && i + 2 < line.size()) {
                        arg += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                        i += 2;
                    } else {
                        arg += n == 'n' ? '\n' : n == 't' ? '\t' : n;
                    }
                } else {
                    arg += line[i];
                }
            }
            argv.push_back(std::move(arg));
            // Steps over the closing quote, which the next search would otherwise take for the
            // start of another argument.
            ++i;
        }
        return argv;
    }

    // Held by reference, so the server must outlive the monitor. The fixture owns it, and monitors
    // are locals of the test bodies.
    const testbed::RedisServer& redis_;
    Connection conn_;
};

// The rates are doubles, so even a whole number is stored as a floating-point value; the expected
// maxbw texts such as "0.0" depend on it. A video rate of 0 stands for a pipe with sound alone.
json pipe(const char* name, double vbitrate, double abitrate, int id) {
    return {{"name", name}, {"id", id}, {"vbitrate", vbitrate}, {"abitrate", abitrate}};
}

// The PIDs are derived from the id so that a test can tell which input a pipe's PID came from:
// input 7 has vpid 107 and apid 207, input 8 has 108 and 208.
json input(int id, const char* type, const char* uri, json vslot, json aslot) {
    return {{"id", id},         {"type", type},     {"uri", uri}, {"group", 1},
            {"vslot", vslot},   {"aslot", aslot},   {"pid", 1},   {"vpid", 100 + id},
            {"apid", 200 + id}, {"miface", nullptr}};
}

// Members of `extra` replace the defaults of the same name and are added otherwise. The
// "packetizer" in here stays "vex" even when a test gives the channel another one.
json pack(json extra = json::object()) {
    json p = {{"packetizer", "vex"}, {"hls", true},  {"hlsts", false}, {"hlsf", false},
              {"dash", false},       {"srt", false}, {"duration", 4},  {"window", 8}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
}

// publish() writes into the record it is given, so a test that publishes the same channel again,
// or through a second client, builds a new record instead of using the filled one.
json channel(const char* uid, json pipes, json in, json pk = pack(),
             const char* packetizer = "vex") {
    return {{"uid", uid}, {"id", 1},    {"live", true},   {"packetizer", packetizer},
            {"gid", 42},  {"pack", pk}, {"pipes", pipes}, {"out", json::array()},
            {"in", in}};
}

class PublishTest : public ClientTest {
protected:
    // The base set-up must run first: it chooses rules_path, which write_template() writes to.
    void SetUp() override {
        ClientTest::SetUp();
        write_template();
    }
    // Returns a reference into `doc`, so the document has to be a named variable that outlives its
    // use. A missing section throws from at() and fails the test instead of adding an empty one.
    json& section(json& doc, const char* a, const char* b = nullptr) {
        json& s = doc.at("SyncResponse").at(a);
        return b ? s.at(b) : s;
    }
    testbed::RedisServer redis;
};

TEST_F(PublishTest, LiveChannelStoreCommandsDeleteFirstThenSetWithoutExpiry) {
    VEXClient client(settings(redis.settings()));
    StoreMonitor monitor(redis);
    // "eng" has a video rate of 0 and is named by the second input for audio alone, so its video
    // key should be deleted and not set again.
    json ch = channel("ch1", {pipe("por", 2000, 128, 1), pipe("eng", 0, 64, 2)},
                      {input(7, "pulledsrt", "srt://h:9000", {"por"}, {"por"}),
                       input(8, "pulledrtmp", "rtmp://h/a", json::array(), {"eng"})});
    client.publish(ch);
    // The order matters: both slot keys of every pipe are deleted before the first one is set. A
    // pipe that has lost an input thus keeps no old value, and a deletion cannot remove a value
    // just written.
    EXPECT_THAT(monitor.commands(),
                ElementsAre(Argv{"DEL", "ch:ch1:st:por:vin", "ch:ch1:st:por:ain"},
                            Argv{"DEL", "ch:ch1:st:eng:vin", "ch:ch1:st:eng:ain"},
                            Argv{"MSET", "ch:ch1:st:por:vin", "7", "st:7:protocol", "SRT"},
                            Argv{"MSET", "ch:ch1:st:por:ain", "7", "st:7:protocol", "SRT"},
                            Argv{"MSET", "ch:ch1:st:eng:ain", "8", "st:8:protocol", "RTMP"}));
    // Redis answers -1 for a key that exists without an expiry and -2 for a missing key, so this
    // checks both that the key is there and that it stays.
    for (const char* key : {"ch:ch1:st:por:vin", "ch:ch1:st:por:ain", "st:7:protocol"})
        EXPECT_EQ(redis.ttl(key), -1) << key;
    EXPECT_FALSE(redis.exists("ch:ch1:st:eng:vin"));
}

TEST_F(PublishTest, StaleSlotKeysOfAPipeNoInputNamesAreDeleted) {
    redis.cmd({"SET", "ch:ch1:st:eng:vin", "old"});
    redis.cmd({"SET", "ch:ch1:st:eng:ain", "old"});
    redis.cmd({"SET", "st:99:protocol", "UDP"});
    VEXClient client(settings(redis.settings()));
    // Two ways for an input and a pipe not to meet: no input names "eng", and input 9 names a pipe
    // the channel does not have.
    json ch = channel("ch1", {pipe("por", 2000, 128, 1), pipe("eng", 500, 64, 2)},
                      {input(7, "pulledsrt", "srt://h:1", {"por"}, {"por"}),
                       input(9, "pulledsrt", "srt://h:2", {"nothere"}, json::array())});
    client.publish(ch);
    EXPECT_EQ(redis.cmd({"EXISTS", "ch:ch1:st:eng:vin", "ch:ch1:st:eng:ain"}).integer, 0);
    EXPECT_EQ(redis.get("st:99:protocol"), "UDP");  // no key of its own is removed
    const json& eng = ch["pipes"][1];
    // A pipe without inputs gets no input fields at all, while "output" is present and null. Input
    // 9 is still marked with its channel's uid, although it feeds no pipe.
    for (const char* f : {"vinput", "ainput", "vpid", "apid"}) EXPECT_FALSE(eng.contains(f)) << f;
    EXPECT_TRUE(eng.at("output").is_null());
    EXPECT_EQ(ch["in"][1].at("ch_uid"), "ch1");
    json doc = file_rules();
    // The input naming no pipe has no entry; the pipe without inputs still has its ABR
    // stream and republish entry.
    EXPECT_EQ(section(doc, "Cameras").size(), 1u);
    EXPECT_EQ(section(doc, "RtmpPublishSettings", "settings").size(), 2u);
    EXPECT_EQ(section(doc, "RtmpSettings", "abr")[0].at("streams").size(), 2u);
}

TEST_F(PublishTest, ChannelThatIsNotLiveOnlyLosesItsEntries) {
    VEXClient client(settings(redis.settings()));
    json live = channel("ch1", {pipe("por", 2000, 128, 1)},
                        {input(7, "pulledsrt", "srt://h:1", {"por"}, {"por"})});
    client.publish(live);
    StoreMonitor monitor(redis);
    // This record has neither "in" nor "gid", so taking a channel off the air must work without
    // reading them. "live" is the number 0 here, which has to count as false.
    json off = {{"uid", "ch1"},
                {"live", 0},
                {"packetizer", "vex"},
                {"pack", pack()},
                {"pipes", json::array({pipe("por", 2000, 128, 1)})}};
    // The copy shows that the record of a channel that is not live comes back unfilled, unlike the
    // live one above.
    const json before = off;
    client.publish(off);
    EXPECT_TRUE(monitor.commands().empty());
    EXPECT_EQ(off, before);
    json doc = file_rules();
    EXPECT_EQ(doc, [&] {
        json t = rules_template();
        return t;
    }());
    // One reload for the publication and one for the removal, which changes the file as well.
    EXPECT_EQ(nimble.reloads(), 2u);
    EXPECT_EQ(redis.get("ch:ch1:st:por:vin"), "7");  // left as it was
}

TEST_F(PublishTest, RecordsAreFilledInPlace) {
    VEXClient client(settings(redis.settings()));
    // Picture and sound come from different inputs, so a mix-up of the two would show: the video
    // PID must be input 7's 107 and the audio PID input 8's 208.
    json ch = channel("ch1", {pipe("por", 2000, 128, 1)},
                      {input(7, "pulledsrt", "srt://h:1", {"por"}, json::array()),
                       input(8, "pushedmpts", "udp://239.0.0.1:5000", json::array(), {"por"})});
    client.publish(ch);
    const json& p = ch["pipes"][0];
    EXPECT_EQ(p.at("ch_uid"), "ch1");
    EXPECT_EQ(p.at("vinput").at("id"), 7);
    // The record holds the protocol in lower case, the store in upper case: input 8 is "udp" in
    // the pipe and "UDP" under st:8:protocol.
    EXPECT_EQ(p.at("vinput").at("protocol"), "srt");
    EXPECT_EQ(p.at("ainput").at("protocol"), "udp");
    EXPECT_EQ(p.at("vpid"), 107);
    EXPECT_EQ(p.at("apid"), 208);
    EXPECT_EQ(
        dump_line(p.at("output")),
        R"({"id": 1, "app": "ch1", "stream": "por", "video": {"cam": 7, "pid": 107}, "audio": {"cam": 8, "pid": 208}})");
    EXPECT_EQ(redis.get("st:8:protocol"), "UDP");
}

TEST_F(PublishTest, LastInputNamingAPipeWins) {
    VEXClient client(settings(redis.settings()));
    // Both inputs name "por" for video and just the first for audio. The later one takes the video
    // and must leave the audio with input 7, so both inputs keep their entries in Cameras.
    json ch = channel("ch1", {pipe("por", 2000, 128, 1)},
                      {input(7, "pulledsrt", "srt://h:1", {"por"}, {"por"}),
                       input(8, "pulledhls", "http://h/x.m3u8", {"por"}, json::array())});
    client.publish(ch);
    EXPECT_EQ(ch["pipes"][0].at("vinput").at("id"), 8);
    EXPECT_EQ(ch["pipes"][0].at("ainput").at("id"), 7);
    EXPECT_EQ(redis.get("ch:ch1:st:por:vin"), "8");
    EXPECT_EQ(redis.get("st:8:protocol"), "HLS");
    EXPECT_EQ(file_rules()["SyncResponse"]["Cameras"].size(), 2u);
}

TEST_F(PublishTest, MaximumBandwidthCompoundsAtEveryPipe) {
    struct Case {
        std::vector<std::pair<double, double>> rates;
        const char* maxbw;
    };
    // The running sum is multiplied by 1.2 after each pipe, so earlier pipes are raised
    // repeatedly. For the third case, (2000 + 128) * 1.2 = 2553.6, then (2553.6 + 500 + 64) * 1.2
    // = 3741.12. The texts are those of doubles, hence 115.19999999999999 for 96 * 1.2; with no
    // pipes the value is the integer "0".
    const Case cases[] = {
        {{}, "0"},
        {{{2000, 128}}, "2553.6"},
        {{{2000, 128}, {500, 64}}, "3741.12"},
        {{{0, 96}}, "115.19999999999999"},
        {{{3000, 128}, {1500, 96}, {800, 64}}, "8740.224"},
        {{{0, 0}}, "0.0"},
        {{{5e15, 0}}, "6000000000000000.0"},
    };
    VEXClient client(settings(redis.settings()));
    for (const auto& c : cases) {
        json pipes = json::array();
        int n = 0;
        for (auto [v, a] : c.rates) {
            ++n;
            pipes.push_back(pipe(("p" + std::to_string(n)).c_str(), v, a, n));
        }
        // The cap is looked up in the SRT sender's entry, so "srt" must be on. Each case publishes
        // the same uid again, which replaces the earlier entry and keeps the sender at index 0.
        json ch = channel("ch1", pipes, json::array(), pack({{"srt", true}, {"srt_port", 4000}}));
        client.publish(ch);
        json doc = file_rules();
        const json& sender = section(doc, "UDPSenderSettings", "settings").at(0);
        EXPECT_EQ(sender.at("parameters").at(1), json({{"name", "maxbw"}, {"value", c.maxbw}}));
    }
}

// Bit rates whose cap is beyond every number would make the sender's maxbw "inf": the
// channel is refused, naming it, before the store or the rules file is touched.
TEST_F(PublishTest, BitRatesThatOverflowTheCapRefuseTheChannel) {
    // The largest double is about 1.797e308. 1.7e308 still fits, but times 1.2 it does not. In the
    // last case the first pipe gives 1.2e308, and adding the second pipe's 1e308 goes past the
    // limit.
    const std::vector<std::pair<double, double>> cases[] = {
        {{1e308, 1e308}},
        {{1.7e308, 0}},                        // only the factor takes it past the largest number
        {{-1e308, -1e308}},                    // past the smallest
        {{1e308, 0}, {1e308, 0}, {1e308, 0}},  // pipe by pipe
    };
    VEXClient client(settings(redis.settings()));
    const std::string before = read_text(rules_path);
    // Without SRT no sender entry would carry the cap, yet the channel must be refused just the
    // same.
    for (bool srt : {true, false}) {
        for (const auto& rates : cases) {
            SCOPED_TRACE(::testing::PrintToString(rates) + (srt ? " srt" : ""));
            json pipes = json::array();
            int n = 0;
            for (auto [v, a] : rates) {
                ++n;
                pipes.push_back(pipe(("p" + std::to_string(n)).c_str(), v, a, n));
            }
            json ch =
                channel("wide-ch", pipes, {input(7, "pulledsrt", "srt://h:1", {"p1"}, {"p1"})},
                        pack({{"srt", srt}, {"srt_port", 4000}}));
            StoreMonitor monitor(redis);
            try {
                client.publish(ch);
                ADD_FAILURE() << "a channel whose bit rates overflow was published";
            } catch (const std::exception& e) {
                EXPECT_THAT(e.what(), HasSubstr("wide-ch"));
            }
            // Publication starts by deleting slot keys, so an empty stream shows that the rates
            // are checked before the store is reached.
            EXPECT_TRUE(monitor.commands().empty());
            // Compared inside EXPECT_TRUE so that a failure prints the short message and not two
            // whole rules files.
            EXPECT_TRUE(read_text(rules_path) == before) << "the rules file was changed";
        }
    }
    EXPECT_EQ(nimble.reloads(), 0u);
}

// The third pipe's video PID used to equal the first pipe's audio PID. One- and two-pipe
// channels keep the PIDs their receivers know.
TEST_F(PublishTest, ElementaryStreamPidsNeverCollide) {
    VEXClient client(settings(redis.settings()));
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        json pipes = json::array();
        for (int i = 1; i <= n; ++i)
            pipes.push_back(pipe(("p" + std::to_string(i)).c_str(), 1000, 64, i));
        json ch = channel("ch1", pipes, json::array());
        client.publish(ch);
        json doc = file_rules();
        const json& streams = section(doc, "RtmpSettings", "abr").at(0).at("streams");
        std::set<int> pids;
        for (int i = 1; i <= n; ++i) {
            const json& s = streams.at(i - 1);
            EXPECT_EQ(s.at("pmt_pid"), 7166 + i);
            EXPECT_EQ(s.at("v_pid"), 256 + i);
            // With three pipes the old audio numbers cannot stay: the third video PID is 256 + 3 =
            // 259, the same as 258 + 1 for the first pipe's audio. Hence exact audio PIDs are
            // expected up to two pipes, and just distinct ones beyond.
            if (n <= 2) {
                EXPECT_EQ(s.at("a_pid"), 258 + i);
            }
            pids.insert(s.at("pmt_pid").get<int>());
            pids.insert(s.at("v_pid").get<int>());
            pids.insert(s.at("a_pid").get<int>());
        }
        // A set drops duplicates, so n pipes must leave 3 * n entries; six pipes need 18 different
        // PIDs across the PMT, video and audio numbers.
        EXPECT_EQ(pids.size(), static_cast<std::size_t>(3 * n));
    }
}

TEST_F(PublishTest, AbrStreamFlags) {
    struct Case {
        const char* name;
        json pipes;
        std::vector<std::array<bool, 3>> flags;  // audio_only, default, autoselect
    };
    // audio_only and autoselect are set for a pipe without video when another pipe of the channel
    // has video; where all pipes are sound alone, the flags stay false. In the first case "por" is
    // the default, while a lone "spa" does not become one.
    const Case cases[] = {
        {"video then audio",
         {pipe("por", 2000, 128, 1), pipe("eng", 0, 64, 2)},
         {{false, true, false}, {true, false, true}}},
        {"audio-only channel",
         {pipe("por", 0, 128, 1), pipe("eng", 0, 64, 2)},
         {{false, false, false}, {false, false, false}}},
        {"no por", {pipe("spa", 2000, 128, 1)}, {{false, false, false}}},
    };
    VEXClient client(settings(redis.settings()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json ch = channel("ch1", c.pipes, json::array());
        client.publish(ch);
        json doc = file_rules();
        const json& streams = section(doc, "RtmpSettings", "abr").at(0).at("streams");
        for (std::size_t i = 0; i < c.flags.size(); ++i) {
            EXPECT_EQ(streams[i].at("audio_only"), c.flags[i][0]);
            EXPECT_EQ(streams[i].at("default"), c.flags[i][1]);
            EXPECT_EQ(streams[i].at("autoselect"), c.flags[i][2]);
        }
    }
}

TEST_F(PublishTest, PacketizerDecidesRepublishingAndChunks) {
    struct Case {
        const char* packetizer;
        std::size_t republish;
        int duration, chunks;
    };
    // The packetizer's name must match as a whole: "vexx" gets neither the republish entries of
    // "vex" nor the chunk settings of "vex2". The 4 and 8 expected for "vex2" are the duration and
    // window from pack(); the other two get 6 and 6 from the same pack.
    const Case cases[] = {{"vex", 2, 6, 6}, {"vex2", 0, 4, 8}, {"vexx", 0, 6, 6}};
    VEXClient client(settings(redis.settings()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packetizer);
        json ch = channel("ch1", {pipe("por", 1, 1, 1), pipe("eng", 1, 1, 2)}, json::array(),
                          pack(), c.packetizer);
        // Publishing without a gid would throw if the other packetizers read it, so the missing
        // member is itself a check.
        ch.erase("gid");  // read only for "vex"
        if (std::string(c.packetizer) == "vex") ch["gid"] = 42;
        client.publish(ch);
        json doc = file_rules();
        const json& rep = section(doc, "RtmpPublishSettings", "settings");
        EXPECT_EQ(rep.size(), c.republish);
        if (c.republish) {
            // The name is built from the channel's gid and the pipe's name, here 42 and "eng", and
            // not from the channel's uid.
            EXPECT_EQ(rep[1].at("dest_stream"), "ch_42_eng.stream");
        }
        // A published channel's entry goes to the end of the list, behind those that were there
        // before, so back() is the one just written.
        const json& app = section(doc, "RtmpSettings", "apps").back();
        EXPECT_EQ(app.at("duration"), c.duration);
        EXPECT_EQ(app.at("chunk_count"), c.chunks);
    }
}

// With a clock that stands still or steps back, republish ids used to repeat.
TEST_F(PublishTest, RepublishIdsStrictlyIncrease) {
    // One reading per pipe. The second equals the first and the third lies before it, so both ids
    // must be raised above the id preceding them; the fourth is later than all and is used as it
    // is.
    const std::vector<double> ticks = {1700000000.5, 1700000000.5, 1700000000.25, 1700000001.0};
    auto s = settings(redis.settings());
    auto next = std::make_shared<std::size_t>(0);
    // The counter is shared through a pointer because copying the function would otherwise copy
    // the counter too, and each copy would start at the first tick again.
    s.clock = [ticks, next] { return ticks[(*next)++ % ticks.size()]; };
    VEXClient client(s);
    json pipes = json::array();
    for (int i = 1; i <= 4; ++i) pipes.push_back(pipe(("p" + std::to_string(i)).c_str(), 1, 1, i));
    json ch = channel("ch1", pipes, json::array());
    client.publish(ch);
    json doc = file_rules();
    const json& rep = section(doc, "RtmpPublishSettings", "settings");
    ASSERT_EQ(rep.size(), 4u);
    EXPECT_EQ(rep[0].at("id"), 1700000000.5);
    for (std::size_t i = 1; i < rep.size(); ++i)
        EXPECT_GT(rep[i].at("id").get<double>(), rep[i - 1].at("id").get<double>());
    EXPECT_EQ(rep[3].at("id"), 1700000001.0);
    // Doubles of this size lie about 0.00000024 apart, so the next one after 1700000000.5 is
    // written as 1700000000.5000002. The file's text must show that difference, or two ids would
    // read back as equal.
    EXPECT_THAT(read_text(rules_path), HasSubstr(R"("id": 1700000000.5000002,)"));
}

TEST_F(PublishTest, SrtSenderFields) {
    struct Case {
        const char* name;
        json extra;
        std::vector<std::string> mux;  // names present, in order
    };
    // A mux field equal to 0 is dropped, but null and the string "2" are copied as they are. The
    // expected names stand in the sender's own order, which differs from the order in which the
    // pack lists them.
    const Case cases[] = {
        {"no mux fields", {}, {}},
        {"zero left out, null and others copied",
         {{"mux_rate", 0},
          {"mux_delay", nullptr},
          {"max_mux_delay", 3},
          {"start_cbr_buffer", 0.5},
          {"max_cbr_buffer", "2"}},
         {"mux_delay", "max_mux_delay", "max_cbr_buffer", "start_cbr_buffer"}},
    };
    VEXClient client(settings(redis.settings()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "srt" is a number and the port a string here: the switch must accept any true value, and
        // the port must reach the file as the same string.
        json pk = pack({{"srt", 1}, {"srt_port", "4001"}});
        for (auto it = c.extra.begin(); it != c.extra.end(); ++it) pk[it.key()] = it.value();
        json ch = channel("ch1", {pipe("por", 1000, 0, 1)}, json::array(), pk);
        client.publish(ch);
        json doc = file_rules();
        const json& sender = section(doc, "UDPSenderSettings", "settings").at(0);
        std::vector<std::string> keys;
        for (auto it = sender.begin(); it != sender.end(); ++it) keys.push_back(it.key());
        std::vector<std::string> expected = {"id",  "ip",        "protocol",   "port",
                                             "ttl", "send_mode", "parameters", "src"};
        expected.insert(expected.end(), c.mux.begin(), c.mux.end());
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(sender.at("port"), "4001");
        EXPECT_EQ(sender.at("src"), section(doc, "RtmpSettings", "abr").at(0).at("streams"));
        for (const auto& m : c.mux) EXPECT_EQ(sender.at(m), pk.at(m));
    }
    // The same uid is published once more with SRT off. The sender entry left by the last case
    // must go, while the channel keeps its ABR entry.
    json ch = channel("ch1", {pipe("por", 1000, 0, 1)}, json::array(), pack({{"srt", false}}));
    client.publish(ch);
    json doc = file_rules();
    EXPECT_TRUE(section(doc, "UDPSenderSettings", "settings").empty());
    EXPECT_EQ(section(doc, "RtmpSettings", "abr").size(), 1u);
    EXPECT_EQ(section(doc, "RtmpSettings", "apps").back().at("protocols"),
              json::array({"RTMP", "HLS"}));
}

TEST_F(PublishTest, RepublishingMovesTheChannelToTheEndAndKeepsOthers) {
    VEXClient client(settings(redis.settings()));
    // The one number serves as pipe id, input id, port and SRT port, so entries of the two
    // channels differ in all of them and cannot be confused.
    auto make = [](const char* uid, int in_id) {
        return channel(uid, {pipe("por", 2000, 128, in_id)},
                       {input(in_id, "pulledsrt", ("srt://h:" + std::to_string(in_id)).c_str(),
                              {"por"}, {"por"})},
                       pack({{"srt", true}, {"srt_port", in_id}}));
    };
    json a = make("a", 1), b = make("b", 2);
    client.publish(a);
    client.publish(b);
    json first = file_rules();
    // A new record of channel "a", because the first was filled in by its publication.
    json again = make("a", 1);
    client.publish(again);
    json second = file_rules();
    auto uids = [&](json& doc, const char* s, const char* l, const char* f) {
        std::vector<std::string> out;
        for (const auto& e : section(doc, s, l)) out.push_back(e.at(f).get<std::string>());
        return out;
    };
    EXPECT_EQ(uids(first, "HttpOriginApps", "apps", "name"),
              (std::vector<std::string>{"liven", "a", "b"}));
    EXPECT_EQ(uids(second, "HttpOriginApps", "apps", "name"),
              (std::vector<std::string>{"liven", "b", "a"}));
    EXPECT_EQ(uids(second, "UDPSenderSettings", "settings", "id"),
              (std::vector<std::string>{"b", "a"}));
    // Republishing moves the entries without altering them: what stood in front after the first
    // round is equal to what stands last after the second.
    EXPECT_EQ(section(second, "Cameras").back(), section(first, "Cameras").front());
    EXPECT_EQ(section(second, "RtmpSettings", "abr").back(),
              section(first, "RtmpSettings", "abr").front());
}

// What the media server reads at each reload is a whole file that holds the channel.
TEST_F(PublishTest, ReloadSeesTheSavedFile) {
    VEXClient client(settings(redis.settings()));
    for (int i = 0; i < 5; ++i) {
        std::string uid = "ch" + std::to_string(i);
        json ch = channel(uid.c_str(), {pipe("por", 2000, 128, i)}, json::array());
        client.publish(ch);
    }
    auto snaps = nimble.snapshots();
    // Snapshot i belongs to the publication of channel i. Had the reload been sent before the file
    // was saved, the last app in it would be that of the channel before.
    ASSERT_EQ(snaps.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(snaps[i].has_value());
        json doc = parse_json(*snaps[i]);
        EXPECT_EQ(section(doc, "HttpOriginApps", "apps").back().at("name"),
                  "ch" + std::to_string(i));
    }
}

// The stand-in keeps the copies of its last reloads only, and counts them all.
TEST_F(PublishTest, ReloadHistoryIsBounded) {
    VEXClient client(settings(redis.settings()));
    // Four more reloads than are kept, so the oldest copies must have been dropped while the count
    // still reaches n. The last copy then belongs to channel n - 1.
    const std::size_t n = testbed::MediaServerStandIn::KEPT_SNAPSHOTS + 4;
    for (std::size_t i = 0; i < n; ++i) {
        json ch =
            channel(("ch" + std::to_string(i)).c_str(), {pipe("por", 2000, 128, 1)}, json::array());
        client.publish(ch);
    }
    EXPECT_EQ(nimble.reloads(), n);
    auto snaps = nimble.snapshots();
    ASSERT_EQ(snaps.size(), testbed::MediaServerStandIn::KEPT_SNAPSHOTS);
    json last = parse_json(*snaps.back());
    EXPECT_EQ(section(last, "HttpOriginApps", "apps").back().at("name"),
              "ch" + std::to_string(n - 1));
}

// Deferred publications and removals write the file and reload once, and leave it as doing
// them one at a time does, a publication that fails half-way included; a flush with
// nothing held writes nothing. A second deferral starts from the file the client wrote
// itself, so it keeps the document in hand: every change of it is in the file too.
TEST_F(PublishTest, DeferredChangesAreWrittenOnceAsOneAtATime) {
    auto record = [&](int i) {
        const std::string uri = "srt://h:" + std::to_string(i);
        return channel(("ch" + std::to_string(i)).c_str(), {pipe("por", 2000, 128, i)},
                       {input(7 + i, "pulledsrt", uri.c_str(), {"por"}, {"por"})});
    };
    // The same changes go through both clients. The failing one must leave ch1 as it was, ch2 is
    // added and removed within one deferral, and ch0 is published twice, so its entry ends up
    // last.
    auto changes = [&](VEXClient& client) {
        for (int i = 0; i < 4; ++i) {
            json ch = record(i);
            client.publish(ch);
        }
        json failing = record(1);
        failing["pipes"][0]["vbitrate"] = "fast";  // after ch1's entries are taken out
        EXPECT_THROW(client.publish(failing), std::exception);
        client.delete_("ch2");
        json again = record(0);
        client.publish(again);
    };
    auto more_changes = [&](VEXClient& client) {
        // Channel 3 is already in the file and has to move behind 5, while 5 and 6 are new.
        for (int i : {5, 3, 6}) {
            json ch = record(i);
            client.publish(ch);
        }
        client.delete_("ch0");
    };
    const std::string start = read_text(rules_path);
    std::string one_at_a_time, then_more;
    {
        VEXClient client(settings(redis.settings()));
        changes(client);
        one_at_a_time = read_text(rules_path);
        more_changes(client);
        then_more = read_text(rules_path);
    }
    const std::size_t reloads = nimble.reloads();
    // The second client must start from the same bytes as the first for the texts to be
    // comparable. The fixed clock of settings() keeps the republish ids equal in both runs.
    write_text(rules_path, start);

    VEXClient client(settings(redis.settings()));
    client.defer();
    changes(client);
    // Until the flush the file keeps its old text, although publish() and delete_() have already
    // returned.
    EXPECT_EQ(read_text(rules_path), start);
    client.flush();
    EXPECT_EQ(read_text(rules_path), one_at_a_time);
    EXPECT_EQ(nimble.reloads(), reloads + 1);
    client.defer();
    client.flush();
    EXPECT_EQ(nimble.reloads(), reloads + 1);

    client.defer();
    more_changes(client);
    client.flush();
    EXPECT_EQ(read_text(rules_path), then_more);
    EXPECT_EQ(nimble.reloads(), reloads + 2);
}

// A long run of publications and removals over many channels: the file always holds the
// document's text as the JSON writer lays it out, and the same as a client that reads its
// whole document back after every change (and so finds nothing through what the earlier
// changes left behind). The old texts of republished channels pile up to megabytes on
// the way; half-way a new client reads the file anew.
TEST_F(PublishTest, LongRunOfChangesKeepsTheTextOfTheDocument) {
    const std::string other_path = dir.path() + "/other.conf";
    write_text(other_path, read_text(rules_path));
    // The second client gets a rules file of its own but shares the store and the media server, so
    // just the two files' texts are compared.
    VEXClientSettings other_settings = settings(redis.settings());
    other_settings.rules_path = other_path;
    VEXClient other(other_settings);
    std::unique_ptr<VEXClient> client;

    std::mt19937 random(20261230);
    const char* names[] = {"por", "eng", "spa", "fra", "deu"};
    // Channel k, its version v: ids, addresses and pipes change from one version to the next,
    // and some inputs are shared with the channel before it.
    auto record = [&](int k, int v) {
        json pipes = json::array(), in = json::array();
        // Gives one to five pipes, which keeps p within the five names above. For channel 4 at
        // version 3, (4 + 3) % 5 = 2 and so three pipes.
        const int count = 1 + (k + v) % 5;
        for (int p = 0; p < count; ++p) {
            pipes.push_back(pipe(names[p], 1000 + 100 * v, p % 2 ? 0 : 64, 1000 * k + 10 * v + p));
            const std::string srt = "srt://10.0." + std::to_string(k) + "." +
                                    std::to_string(v % 3) + ":" + std::to_string(9000 + p);
            // Odd versions use the address of the next channel: channel 4 at version 1 and channel
            // 5 at version 2 both have 239.1.5.1. Removing one channel must therefore not disturb
            // another that uses the same address.
            const std::string udp = "udp://239.1." + std::to_string((k + v % 2) % 60) +
                                    ".1:" + std::to_string(5000 + p);
            // With p below 5, ids 100 * k + p and 100 * k + 50 + p differ within a channel and
            // from those of other channels, even where the addresses are shared.
            in.push_back(input(100 * k + p, "pulledsrt", srt.c_str(), {names[p]}, json::array()));
            in.push_back(
                input(100 * k + 50 + p, "pushedmpts", udp.c_str(), json::array(), {names[p]}));
        }
        json pk = pack({{"srt", v % 2 == 0}, {"srt_port", 20000 + k}});
        return channel(("ch" + std::to_string(k)).c_str(), pipes, in, pk,
                       v % 3 == 0 ? "vex2" : "vex");
    };
    std::vector<int> versions(60, 0);
    for (int batch = 0; batch < 40; ++batch) {
        // A new client is made at batches 0 and 20. The one it replaces has been flushed at the
        // end of the batch before, so no held change goes with it.
        if (batch % 20 == 0) client = std::make_unique<VEXClient>(settings(redis.settings()));
        client->defer();
        other.defer();
        for (int op = 0; op < 30; ++op) {
            const int k = static_cast<int>(random() % versions.size());
            // About one change in five is a removal. It may pick a channel that is not in the
            // file, which has to leave the document alone in both clients.
            if (random() % 5 == 0) {
                client->delete_("ch" + std::to_string(k));
                other.delete_("ch" + std::to_string(k));
            } else {
                const int v = ++versions[static_cast<std::size_t>(k)];
                // Two equal records, because each publish() fills in its own.
                json a = record(k, v), b = record(k, v);
                client->publish(a);
                other.publish(b);
            }
            (void)other.rules();  // read back whole: the next change starts from the JSON
        }
        client->flush();
        other.flush();
        const std::string text = read_text(rules_path);
        // Three checks that catch different errors: the text against the other client's file, the
        // text against a fresh layout of its own document, and a new client's reading of the file.
        // ASSERT stops at the first bad batch, since later ones would differ as well.
        ASSERT_EQ(text, read_text(other_path)) << "batch " << batch;
        ASSERT_EQ(text, dump_indented(parse_json(text), 4)) << "batch " << batch;
        VEXClient reader(settings(redis.settings()));
        reader.load();
        ASSERT_EQ(reader.rules(), parse_json(text)) << "batch " << batch;
    }
}

// A write of the rules file that fails (no room left) loses none of the changes it was
// to write, deferred or not: they stay held, and the next flush, or the next publication,
// writes them all once there is room again.
TEST_F(PublishTest, FailedWriteKeepsTheChangesForTheNextOne) {
    auto record = [&](int i) {
        const std::string uri = "srt://h:" + std::to_string(i);
        return channel(("ch" + std::to_string(i)).c_str(), {pipe("por", 2000, 128, i)},
                       {input(7 + i, "pulledsrt", uri.c_str(), {"por"}, {"por"})});
    };
    const std::string start = read_text(rules_path);
    // The reference run writes one change at a time and removes ch1 last, whereas the run below
    // removes it before ch5. Both must end with the same text, as the remaining channels keep
    // their order.
    std::string expected;
    {
        VEXClient client(settings(redis.settings()));
        for (int i = 0; i < 6; ++i) {
            json ch = record(i);
            client.publish(ch);
        }
        client.delete_("ch1");
        expected = read_text(rules_path);
    }
    write_text(rules_path, start);
    const std::size_t reloads = nimble.reloads();

    VEXClient client(settings(redis.settings()));
    testing::internal::CaptureStdout();
    {
        // The limit is the file's present size, so any text that adds a channel fails to be
        // written. It ends with this block, which is what makes room for the changes further down.
        testbed::FileSizeLimit full(start.size());  // the file cannot grow
        client.defer();
        for (int i = 0; i < 4; ++i) {
            json ch = record(i);
            client.publish(ch);
        }
        EXPECT_THROW(client.flush(), std::exception);
        // The flush reports its failure by throwing, and pending() tells the caller that the
        // changes are still held and can be written later.
        EXPECT_TRUE(client.pending());
        // Not deferred: it fails too, and is held with the others.
        json ch = record(4);
        EXPECT_THROW(client.publish(ch), std::exception);
    }
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("vex is down?"));
    // A failed write must leave the old file whole, not cut off at the limit, and must not have
    // the media server load anything.
    EXPECT_EQ(read_text(rules_path), start);
    EXPECT_EQ(nimble.reloads(), reloads);
    EXPECT_TRUE(client.pending());
    // This removal is not deferred, so it writes at once and takes the held channels 0 to 4 with
    // it, ch1 being removed again. Nothing has to be published a second time.
    client.delete_("ch1");
    json ch = record(5);
    client.publish(ch);
    EXPECT_FALSE(client.pending());
    EXPECT_EQ(read_text(rules_path), expected);
}

// A held change whose store writes fail when it is made again (the store gone for a
// moment) is not taken for one that no longer applies: it stays held, and is written
// once the store is back, as one at a time it was.
TEST_F(PublishTest, HeldChangeMadeAgainWhileTheStoreIsDownIsKept) {
    auto record = [&](int i) {
        const std::string uri = "srt://h:" + std::to_string(i);
        return channel(("ch" + std::to_string(i)).c_str(), {pipe("por", 2000, 128, i)},
                       {input(7 + i, "pulledsrt", uri.c_str(), {"por"}, {"por"})});
    };
    auto s = settings(redis.settings());
    // Keeps the attempt to reach the stopped store short.
    s.store.connect_timeout = std::chrono::milliseconds(300);
    VEXClient client(s);
    client.defer();
    json ch1 = record(1);
    client.publish(ch1);
    json failing = record(2);
    failing["pipes"][0]["vbitrate"] = "fast";  // the next change starts again from the file
    EXPECT_THROW(client.publish(failing), std::exception);
    redis.kill();
    json ch2 = record(2);
    // The failure before it discarded the document in hand, so ch1 has to be rebuilt over the
    // file, and that needs the store. The error is therefore about the store, though the record of
    // ch2 is sound.
    EXPECT_THROW(client.publish(ch2), StoreError);  // ch1 is made again first, and fails
    redis.restart();
    json ch3 = record(3);
    client.publish(ch3);
    client.flush();
    json doc = parse_json(read_text(rules_path));
    std::vector<std::string> apps;
    for (const auto& app : section(doc, "HttpOriginApps", "apps"))
        apps.push_back(app.at("name").get<std::string>());
    // ch2 is absent because its publication threw before it was made, so the caller has to repeat
    // it. ch1 had been accepted earlier and must not be lost.
    EXPECT_THAT(apps, ElementsAre("liven", "ch1", "ch3"));
}

// A change another writer makes to the rules file while changes are held is kept: the
// held changes are made again over it at the flush, as one at a time they would have been.
TEST_F(PublishTest, ChangeOfAnotherWriterDuringADeferralIsKept) {
    VEXClient client(settings(redis.settings()));
    VEXClient other(settings(redis.settings()));
    client.defer();
    json ch1 = channel("ch1", {pipe("por", 2000, 128, 1)},
                       {input(7, "pulledsrt", "srt://h:1", {"por"}, {"por"})});
    client.publish(ch1);
    json ch9 = channel("ch9", {pipe("por", 2000, 128, 9)},
                       {input(9, "pulledsrt", "srt://h:9", {"por"}, {"por"})});
    // This client is not deferring, so ch9 reaches the file at once, after the first client has
    // based ch1 on the older text.
    other.publish(ch9);
    json ch2 = channel("ch2", {pipe("por", 2000, 128, 2)},
                       {input(8, "pulledsrt", "srt://h:2", {"por"}, {"por"})});
    client.publish(ch2);
    client.flush();
    std::vector<std::string> apps;
    json doc = parse_json(read_text(rules_path));
    for (const auto& app : section(doc, "HttpOriginApps", "apps"))
        apps.push_back(app.at("name").get<std::string>());
    // The order is left open, as it depends on when the held changes are made again. What counts
    // is that each channel is there exactly once.
    EXPECT_THAT(apps, ::testing::UnorderedElementsAre("liven", "ch9", "ch1", "ch2"));
}

TEST_F(PublishTest, FailureWritesNothingAndSendsNoReload) {
    VEXClient client(settings(redis.settings()));
    const std::string before = read_text(rules_path);
    struct Case {
        const char* name;
        std::function<void(json&)> spoil;
    };
    // The cases spoil different members of an otherwise valid channel, so the failures come at
    // different points of the publication. A missing gid is an error here because channel() uses
    // the packetizer "vex".
    const Case cases[] = {
        {"no gid for vex", [](json& ch) { ch.erase("gid"); }},
        {"no in", [](json& ch) { ch.erase("in"); }},
        {"rate not a number", [](json& ch) { ch["pipes"][0]["vbitrate"] = "fast"; }},
        {"srt without port", [](json& ch) { ch["pack"]["srt"] = true; }},
        {"vslot not a list", [](json& ch) { ch["in"][0]["vslot"] = nullptr; }},
        {"in not a list", [](json& ch) { ch["in"] = nullptr; }},
        {"pipe not a mapping", [](json& ch) { ch["pipes"][0] = nullptr; }},
        {"input not a mapping", [](json& ch) { ch["in"][0] = 5; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json ch = channel("ch1", {pipe("por", 2000, 128, 1)},
                          {input(7, "pulledsrt", "srt://h:1", {"por"}, {"por"})});
        // A fresh record is spoiled each time, but the client is the same throughout, so the file
        // must still be unchanged after several failures in a row.
        c.spoil(ch);
        EXPECT_THROW(client.publish(ch), std::exception);
        EXPECT_EQ(read_text(rules_path), before);
    }
    EXPECT_EQ(nimble.reloads(), 0u);
}

TEST_F(PublishTest, StoreDownFailsLivePublication) {
    auto s = settings();  // nothing listens on the store's port
    s.store.connect_timeout = std::chrono::milliseconds(300);
    VEXClient client(s);
    const std::string before = read_text(rules_path);
    // Even without inputs a live channel needs the store, since the slot keys of its pipes are
    // deleted first. That makes this the smallest record that reaches it.
    json ch = channel("ch1", {pipe("por", 1, 1, 1)}, json::array());
    EXPECT_THROW(client.publish(ch), StoreError);
    EXPECT_EQ(read_text(rules_path), before);
    EXPECT_EQ(nimble.reloads(), 0u);
}

}  // namespace
}  // namespace vanta::kel::vex::test
