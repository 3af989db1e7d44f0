// The one-camera rules document of the streams tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <vanta/kel/maes/cli.hpp>
#include <vanta/kel/maes/commands.hpp>
#include <vanta/kel/vex/client.hpp>

#include "testbed/files.hpp"
#include "testbed/media_server.hpp"

namespace vanta::kel::maes {
namespace {

TEST(OneCameraRules, ReplacesCamerasAndStreamsAndKeepsEverythingElse) {
    json rules = one_camera_rules("http://192.168.10.7/1.ts");
    json tmpl = vex::rules_template();
    const json& sync = rules.at("SyncResponse");
    EXPECT_EQ(dump_line(sync.at("Cameras")),
              R"([{"id": "1", "url": "http://192.168.10.7/1.ts", "protocol": "http"}])");
    EXPECT_EQ(
        dump_line(sync.at("Streams")),
        R"([{"id": "1", "video": {"cam": "1", "pid": 0}, "audio": {"cam": "1", "pid": 0}, "app": "packetizer", "stream": "enc125"}])");
    // Every other section as in the template, and all of them in the template's order.
    ASSERT_EQ(sync.size(), tmpl.at("SyncResponse").size());
    auto t = tmpl.at("SyncResponse").begin();
    for (auto it = sync.begin(); it != sync.end(); ++it, ++t) {
        EXPECT_EQ(it.key(), t.key());
        if (it.key() != "Cameras" && it.key() != "Streams") {
            EXPECT_EQ(it.value(), t.value()) << it.key();
        }
    }
}

// The tool replaces the rules file whole and never opens what is at its path: a FIFO there
// holds it no more than a file does, and a regular file takes its place.
TEST(OneCameraRules, StreamsUriReplacesWhatIsNoRegularFileWithoutWaiting) {
    testbed::TempDir dir;
    testbed::MediaServerStandIn nimble;
    StreamsSettings settings;
    settings.manage_port = nimble.manage_port();
    settings.rules_path = dir.path() + "/rules.conf";
    ASSERT_EQ(::mkfifo(settings.rules_path.c_str(), 0600), 0);
    Args args;
    args.uri = "7";
    auto done = std::async(std::launch::async, [&] { run_streams(args, settings); });
    // Waiting on the FIFO would wait for ever; this bound only ends the test.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    done.get();
    EXPECT_TRUE(std::filesystem::is_regular_file(settings.rules_path));
    EXPECT_EQ(parse_json(testbed::read_text(settings.rules_path)),
              one_camera_rules("http://" + CAMERA_NETWORK_PREFIX + "7/1.ts"));
}

}  // namespace
}  // namespace vanta::kel::maes
