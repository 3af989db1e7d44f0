// The one-camera rules document of the streams tool.
#include <gtest/gtest.h>

#include <vanta/kel/maes/commands.hpp>
#include <vanta/kel/vex/client.hpp>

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

}  // namespace
}  // namespace vanta::kel::maes
