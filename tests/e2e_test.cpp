// The kel-maes binary end to end, with its real constants, inside a private network and
// mount namespace beside real redis-servers and the stand-ins on their real ports.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <vanta/kel/vex/client.hpp>
#include <vanta/kel/vex/constants.hpp>

#include "e2e_fixture.hpp"
#include "testbed/log_lines.hpp"

namespace vanta::kel::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(EndToEnd, LiveVexChannelNoticeEndsInTheRulesFileAndAReload) {
    world.core().put(catalogue_channel("cam1", 1, "vex", {1, 2}));
    start_server();
    EXPECT_THAT(maes->err(), HasSubstr("INFO:root:maestro starting\n"));
    // --single: the clients are made, but neither monitor nor checker runs.
    EXPECT_THAT(maes->err(), Not(HasSubstr("checker preparing")));
    EXPECT_THAT(maes->err(), Not(HasSubstr("monitor preparing")));
    EXPECT_THAT(maes->err(), Not(HasSubstr("DEBUG:root:")));
    world.publish("ev:1:sv:notice:ch:cam1", "refresh");
    ASSERT_TRUE(eventually([&] { return world.media().reloads() == 1; })) << maes->err();
    EXPECT_EQ(world.cameras_of("cam1"), std::vector<std::string>{"100"});
    auto snapshot = world.media().snapshots().back();
    ASSERT_TRUE(snapshot);
    EXPECT_THAT(*snapshot, HasSubstr("\"app\": \"cam1\""));
    EXPECT_EQ(group("cam1"), "1");
    EXPECT_THAT(maes->err(), HasSubstr("INFO:root:ch cam1 notice"));
    EXPECT_EQ(world.core().requests().front().header("User-Agent"), "kel/2.3");
}

TEST_F(EndToEnd, WepChannelIsPostedToItsAdapter) {
    world.core().put(catalogue_channel("w1", 2, "wep", {1, 2}));
    start_server({"server", "-s", "-v"});
    EXPECT_THAT(maes->err(), HasSubstr("DEBUG:root:listening"));
    // A debug event takes the verbose server back to INFO.
    world.publish("ev:1:sv:debug", "toggle");
    world.publish("ev:1:sv:notice:ch:w1");
    ASSERT_TRUE(eventually([&] { return World::posts(world.wep(), "w1").size() == 1; }))
        << maes->err();
    json body = World::posts(world.wep(), "w1")[0];
    EXPECT_EQ(body["uid"], "w1");
    EXPECT_EQ(body["in"].size(), 1u);
    EXPECT_EQ(body["pipes"][0]["vinput"], 200);
    EXPECT_GT(world.ttl("ch:w1:switching"), 20);
    EXPECT_LE(world.ttl("ch:w1:switching"), 30);
    EXPECT_EQ(world.media().reloads(), 0u);
    std::string err = maes->err();
    std::string after_toggle = err.substr(err.find("INFO:root:ch w1 notice"));
    EXPECT_THAT(after_toggle, Not(HasSubstr("DEBUG:root:")));
    EXPECT_THAT(err.substr(0, err.find("INFO:root:ch w1 notice")),
                Not(HasSubstr("DEBUG:root:{\"type\"")));
}

TEST_F(EndToEnd, ChannelTheCatalogueNoLongerKnowsIsRemovedEverywhere) {
    world.core().put(catalogue_channel("cam1", 1, "vex", {1}));
    start_server();
    world.publish("ev:1:sv:notice:ch:cam1");
    ASSERT_TRUE(eventually([&] { return world.cameras_of("cam1").size() == 1; })) << maes->err();
    world.core().remove("cam1");
    world.publish("ev:1:sv:notice:ch:cam1");
    ASSERT_TRUE(eventually([&] { return World::deletes(world.fep(), "cam1") == 1; }))
        << maes->err();
    EXPECT_TRUE(world.cameras_of("cam1").empty());
    EXPECT_THAT(world.rules_text(), Not(HasSubstr("cam1")));
    for (const auto& [name, adapter] : world.adapters())
        EXPECT_TRUE(eventually([&] { return World::deletes(*adapter, "cam1") == 1; })) << name;
    EXPECT_EQ(world.media().reloads(), 2u);
}

TEST_F(EndToEnd, ErrorEventsWalkTheGroupsAcrossLockExpiries) {
    world.core().put(catalogue_channel("cam1", 1, "vex", {1, 2, 3}));
    start_server();
    world.publish("ev:1:sv:notice:ch:cam1");
    ASSERT_TRUE(eventually([&] { return group("cam1") == "1"; })) << maes->err();
    std::vector<std::string> walk;
    for (const char* next : {"2", "3", "1"}) {
        // Let the switching lock run out, then report the channel failing.
        world.store().cmd({"PEXPIRE", "ch:cam1:switching", "1"});
        ASSERT_TRUE(eventually([&] { return !world.get("ch:cam1:switching"); }));
        world.publish("ev:1:sv:error:ch:cam1", "unhealthy");
        ASSERT_TRUE(eventually([&] { return group("cam1") == next; })) << maes->err();
        walk.push_back(group("cam1"));
        ASSERT_TRUE(eventually([&] {
            return world.cameras_of("cam1") ==
                   std::vector<std::string>{std::to_string(99 + std::stoi(next))};
        })) << world.rules_text();
    }
    EXPECT_EQ(walk, (std::vector<std::string>{"2", "3", "1"}));
    EXPECT_EQ(world.get("switchingSensibilityError:cam1"), "999");
    // Within the lock's lifetime the next error finds a switch in progress.
    world.publish("ev:1:sv:error:ch:cam1");
    ASSERT_TRUE(
        eventually([&] { return count("INFO:root:ch cam1 group switching in progress") == 1; }));
    EXPECT_EQ(group("cam1"), "1");
}

TEST_F(EndToEnd, EndpointNoticeFailsOverEveryLiveChannelOfThatEndpoint) {
    world.core().put(catalogue_channel("w1", 1, "wep", {1, 2}, true, 3));
    world.core().put(catalogue_channel("w2", 2, "wep", {1, 2}, true, 5));
    world.core().put(catalogue_channel("w3", 3, "wep", {1, 2}, false));
    world.core().put(catalogue_channel("f1", 4, "fep", {1, 2}));
    start_server();
    world.publish("ev:1:sv:notice:ep:wep");
    ASSERT_TRUE(eventually([&] {
        return World::posts(world.wep(), "w1").size() == 1 &&
               World::posts(world.wep(), "w2").size() == 1;
    })) << maes->err();
    EXPECT_EQ(group("w1"), "1");
    EXPECT_EQ(group("w2"), "1");
    EXPECT_EQ(world.get("switchingSensibilityError:w1"), "999");
    EXPECT_TRUE(World::posts(world.wep(), "w3").empty());
    EXPECT_TRUE(World::posts(world.fep(), "f1").empty());
    EXPECT_FALSE(world.get("switchingSensibilityError:f1"));
}

// Uids in the core API that would change the shape of an event: refused with one line
// each, while the other channels of the endpoint fail over as ever. Unrefused, the error
// event of "x:sv:debug" comes back from the bus as the debug toggle, and the one of the
// second names a channel "FORGED3 notice", which the loop then removes from every adapter.
TEST_F(EndToEnd, ForgedUidInTheCoreApiIsRefused) {
    world.core().put(catalogue_channel("w1", 1, "wep", {1, 2}));
    world.core().put(catalogue_channel("x:sv:debug", 2, "wep", {1, 2}));
    world.core().put(catalogue_channel("w2\nERROR:root:FORGED3 notice", 3, "wep", {1, 2}));
    start_server();
    world.publish("ev:1:sv:notice:ep:wep");
    ASSERT_TRUE(eventually([&] { return World::posts(world.wep(), "w1").size() == 1; }))
        << maes->err();
    world.publish("ev:1:sv:notice:ch:w1");
    ASSERT_TRUE(eventually([&] { return World::posts(world.wep(), "w1").size() == 2; }))
        << maes->err();
    const std::string err = maes->err();
    EXPECT_EQ(count("WARNING:root:refused uid \"x:sv:debug\" from the core API's channel list"), 1u)
        << err;
    EXPECT_EQ(count("WARNING:root:refused uid \"w2\\nERROR:root:FORGED3 notice\" from the core "
                    "API's channel list"),
              1u)
        << err;
    EXPECT_THAT(err, Not(HasSubstr("\nERROR:root:FORGED3")));
    for (const auto& [name, adapter] : world.adapters())
        for (const auto& r : adapter->requests()) EXPECT_NE(r.method, "DELETE") << name << r.path;
    EXPECT_FALSE(world.get("switchingSensibilityError:x:sv:debug"));
    EXPECT_EQ(world.get("switchingSensibilityError:w1"), "999");
}

TEST_F(EndToEnd, StoreKilledAndRestartedIsReconnected) {
    world.core().put(catalogue_channel("w1", 1, "wep", {1, 2}));
    start_server();
    world.store().kill();
    ASSERT_TRUE(eventually([&] { return count("ERROR:root:broker error") >= 1; })) << maes->err();
    world.store().restart();
    ASSERT_TRUE(eventually([&] { return count("INFO:root:maestro ready") >= 2 * subscriptions(); }))
        << maes->err();
    world.publish("ev:1:sv:notice:ch:w1");
    ASSERT_TRUE(eventually([&] { return World::posts(world.wep(), "w1").size() == 1; }))
        << maes->err();
}

// At start the server asks both of its stores their version (Redis 7.0 or newer is
// needed); this machine's are new enough, so nothing is logged about them.
TEST_F(EndToEnd, ServerAsksBothStoresTheirVersionAtStart) {
    start_server({"server"});
    for (auto* store : {&world.store(), &world.store_b8()}) {
        std::string stats = *store->cmd({"INFO", "commandstats"}).text();
        EXPECT_THAT(stats, HasSubstr("cmdstat_info:calls=")) << store->port();
    }
    EXPECT_THAT(maes->err(), Not(HasSubstr("ERROR:root:redis on")));
}

// A log shipper reading the server's standard error goes away: the log lines are lost,
// the server is not.
TEST_F(EndToEnd, ServerGoesOnWhenTheReaderOfItsStandardErrorIsGone) {
    world.core().put(catalogue_channel("w1", 1, "wep", {1, 2}));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The child opens the pipe's write end as its standard error.
    pid_t pid = spawn({maes_binary(), "server", "--single"}, world.folder() + "/shipped.out",
                      "/proc/self/fd/" + std::to_string(fds[1]),
                      {{"KEL_B8_PASSWORD", world.b8_password()}});
    ::close(fds[1]);
    struct Reaper {
        pid_t pid;
        int status = -1;
        bool running() {
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) pid = -1;
            return pid > 0;
        }
        ~Reaper() {
            if (!running()) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    } server{pid};

    std::string shipped;
    auto ready = [&] {
        pollfd p{fds[0], POLLIN, 0};
        char buffer[4096];
        if (::poll(&p, 1, 0) > 0) {
            ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n > 0) shipped.append(buffer, static_cast<std::size_t>(n));
        }
        return testbed::occurrences(shipped, "maestro ready") == subscriptions();
    };
    ASSERT_TRUE(eventually(ready)) << shipped;
    ::close(fds[0]);

    // Each notice logs a line at INFO into the pipe nobody reads any more.
    world.publish("ev:1:sv:notice:ch:w1");
    world.publish("ev:1:sv:notice:ch:w1");
    EXPECT_TRUE(eventually([&] { return World::posts(world.wep(), "w1").size() == 2; }));
    ASSERT_TRUE(server.running()) << "wait status " << server.status;
    ::kill(pid, SIGTERM);
    ASSERT_EQ(::waitpid(pid, &server.status, 0), pid);
    server.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(server.status) && WTERMSIG(server.status) == SIGTERM)
        << "wait status " << server.status;
}

// The checker inside the server judges a stream at the media server bad; its error event
// makes the loop switch the channel to its next group.
struct BadStream {
    const char* name;
    World::Output output;
};

void PrintTo(const BadStream& b, std::ostream* os) {
    *os << b.name;
}

class BadStreamAtTheMediaServer : public EndToEnd,
                                  public ::testing::WithParamInterface<BadStream> {};

TEST_P(BadStreamAtTheMediaServer, IsSwitchedToTheNextGroup) {
    world.core().put(catalogue_channel("cam1", 1, "vex", {1, 2}));
    world.serve_outputs({{"cam1", {"p1"}}});
    start_server({"server"});
    // The checker asks for the missing pipes; the notice publishes the channel, and the
    // next cycles find it healthy.
    ASSERT_TRUE(eventually([&] { return group("cam1") == "1"; }, kCheckerWait)) << maes->err();
    ASSERT_TRUE(eventually(
        [&] {
            auto s = world.get("ch:cam1:status");
            return s && parse_json(*s)["status"] == "healthy";
        },
        kCheckerWait))
        << maes->err();
    EXPECT_THAT(maes->err(), HasSubstr("INFO:root:cam1: refresh requested by VEX"));
    // Every adapter's monitor and the checker run; the checker's start-up line comes twice.
    EXPECT_EQ(count("INFO:root:checker preparing"), 2u);
    EXPECT_EQ(count("INFO:root:monitor starting"), world.adapters().size());
    world.serve_outputs({GetParam().output});
    // The notice's switching lock runs out (60 s for the rules client).
    world.store().cmd({"PEXPIRE", "ch:cam1:switching", "1"});
    ASSERT_TRUE(eventually([&] { return group("cam1") == "2"; }, kCheckerWait)) << maes->err();
    EXPECT_THAT(maes->err(), HasSubstr("INFO:root:ch cam1 group switching start"));
    // The group is stored before the rules file is rewritten.
    EXPECT_TRUE(eventually([&] {
        return world.cameras_of("cam1") == std::vector<std::string>{"101"};
    })) << world.rules_text();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BadStreamAtTheMediaServer,
    ::testing::Values(BadStream{"VideoCodecMissing", {"cam1", {"p1"}, false, 0}},
                      BadStream{"AudioFourSecondsLate", {"cam1", {"p1"}, true, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, OperatorTools) {
    // streams -i / -o print the media server's status documents, indented.
    world.media().manage().script("GET", "/manage/mpeg2ts_status",
                                  testbed::Answer{200, R"({"Cameras": [{"id": 1, "bw": 5000}]})"});
    world.media().manage().script("GET", "/manage/rtmp_status", testbed::Answer{500, R"([])"});
    auto in = run_maes({"streams", "-i", "-o"});
    EXPECT_EQ(in.exit_status, 0) << in.err;
    EXPECT_EQ(in.out,
              "{\n    \"Cameras\": [\n        {\n            \"id\": 1,\n            \"bw\": "
              "5000\n        }\n    ]\n}\n");
    auto out = run_maes({"streams", "-o", "--uri", "7"});
    EXPECT_EQ(out.exit_status, 0) << out.err;
    EXPECT_EQ(out.out, "[]\n");
    EXPECT_EQ(world.media().reloads(), 0u);
    EXPECT_TRUE(world.media().manage().requests().back().header("User-Agent").find("kel/") ==
                std::string::npos);

    // streams --uri writes a one-camera rules file and reloads once. The file is replaced
    // whole (a new file renamed over the old one), never rewritten in place.
    struct stat before {};
    ASSERT_EQ(::stat(RULES_PATH, &before), 0);
    auto uri = run_maes({"streams", "--uri", "7"});
    struct stat after {};
    ASSERT_EQ(::stat(RULES_PATH, &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777);
    EXPECT_EQ(uri.exit_status, 0) << uri.err;
    EXPECT_EQ(uri.out, "");
    EXPECT_EQ(world.media().reloads(), 1u);
    json rules = world.rules();
    ASSERT_EQ(rules["SyncResponse"]["Cameras"].size(), 1u);
    EXPECT_EQ(rules["SyncResponse"]["Cameras"][0]["url"], "http://192.168.10.7/1.ts");
    EXPECT_EQ(rules["SyncResponse"]["Streams"][0]["stream"], "enc125");
    std::string first = world.rules_text();
    EXPECT_EQ(run_maes({"streams", "--uri", "7"}).exit_status, 0);
    EXPECT_EQ(world.rules_text(), first);
    EXPECT_EQ(run_maes({"streams", "--uri", ""}).exit_status, 0);
    EXPECT_EQ(run_maes({"streams"}).exit_status, 0);
    EXPECT_EQ(world.media().reloads(), 2u);

    // reload_nimble reports on standard output and ends with 0 either way.
    auto ok = run_maes({"reload_nimble"});
    EXPECT_EQ(ok.exit_status, 0);
    EXPECT_EQ(ok.out, "Configuração do nimble recarregada com sucesso!\n");
    world.media().reload_answer(testbed::Answer{500, "{}"});
    auto refused = run_maes({"reload_nimble"});
    EXPECT_EQ(refused.exit_status, 0);
    EXPECT_THAT(refused.out, HasSubstr("Erro ao recarregar configuração: "));

    // Help and usage errors.
    auto help = run_maes({"-h"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_THAT(help.out, HasSubstr("KOVAR Maestro"));
    for (std::vector<std::string> bad :
         {std::vector<std::string>{}, {"-v", "server"}, {"streams", "--uri"}, {"nope"}}) {
        auto r = run_maes(bad);
        EXPECT_EQ(r.exit_status, 2) << ::testing::PrintToString(bad);
        EXPECT_THAT(r.err, HasSubstr("usage: kel-maes"));
    }
    EXPECT_EQ(run_maes({"checker"}).exit_status, 0);
    EXPECT_EQ(run_maes({"checker", "--wep"}).exit_status, 0);

    // The media server gone: the tool fails with 1 and says why.
    world.media().stop();
    auto down = run_maes({"streams", "-o"});
    EXPECT_EQ(down.exit_status, 1);
    EXPECT_THAT(down.err, HasSubstr("Traceback"));
    auto reload_down = run_maes({"reload_nimble"});
    EXPECT_EQ(reload_down.exit_status, 0);
    EXPECT_THAT(reload_down.out, HasSubstr("Erro ao recarregar configuração: "));
}

TEST_F(EndToEnd, StreamsUriFollowedByAnOptionLeavesTheRulesAndTheMediaServerAlone) {
    const std::string rules_before = world.rules_text();
    struct stat before {};
    ASSERT_EQ(::stat(RULES_PATH, &before), 0);
    for (std::vector<std::string> words : {std::vector<std::string>{"streams", "--uri", "-i"},
                                           {"streams", "--uri", "--incoming"},
                                           {"streams", "--uri", "-o"},
                                           {"streams", "-o", "--uri", "-i"}}) {
        SCOPED_TRACE(::testing::PrintToString(words));
        auto r = run_maes(words);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("usage: kel-maes"));
    }
    struct stat after {};
    ASSERT_EQ(::stat(RULES_PATH, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(world.rules_text(), rules_before);
    EXPECT_EQ(world.media().reloads(), 0u);
    EXPECT_TRUE(world.media().manage().requests().empty());
}

TEST_F(EndToEnd, CheckerInTheForeground) {
    world.serve_outputs({{"cam1", {"p1"}}});
    world.store().cmd({"SET", "ch:cam1:pipes",
                       R"([{"name": "p1", "id": 11, "vbitrate": 1500, "abitrate": 128}])"});
    struct Case {
        std::vector<std::string> args;
        bool verbose;
    };
    for (const Case& c :
         {Case{{"checker", "--vex", "--verbose"}, true}, Case{{"checker", "--vex"}, false}}) {
        auto checker = world.start_maes(c.args);
        ASSERT_TRUE(eventually(
            [&] { return world.media().manage().count("GET", "/manage/rtmp_status") >= 2; },
            kCheckerWait))
            << checker->err();
        std::string err = checker->err();
        if (c.verbose) {
            EXPECT_THAT(err, HasSubstr("INFO:root:checker preparing"));
            EXPECT_THAT(err, HasSubstr("DEBUG:root:"));
        } else {
            EXPECT_THAT(err, Not(HasSubstr("INFO:root:")));
            EXPECT_THAT(err, Not(HasSubstr("DEBUG:root:")));
        }
        EXPECT_THAT(err, Not(HasSubstr(world.b8_password())));
        int status = checker->stop(SIGINT);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
        EXPECT_THAT(checker->err(), Not(HasSubstr("terminate called")));
        world.media().manage().clear_log();
    }
    auto s = world.get("ch:cam1:status");
    ASSERT_TRUE(s);
    EXPECT_EQ(parse_json(*s)["status"], "healthy");
}

}  // namespace
}  // namespace vanta::kel::e2e

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    if (!listing) {
        try {
            vanta::kel::e2e::enter_private_namespace(argc, argv);
        } catch (const std::exception& e) {
            std::cerr << "end-to-end tests: " << e.what() << "\n";
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
