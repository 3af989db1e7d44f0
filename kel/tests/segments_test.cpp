// The segment fixture that the checker's tests stand on: the segments must really hold what
// their names promise, as ffprobe sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <testbed/scripted_server.hpp>
#include <testbed/segments.hpp>
#include <thread>
#include <vanta/kel/hls.hpp>
#include <vanta/kel/http.hpp>
#include <vanta/kel/json.hpp>
#include <vanta/kel/process.hpp>
#include <vector>

namespace tb = vanta::kel::testbed;
namespace process = vanta::kel::process;
using namespace std::chrono_literals;

namespace {

struct FirstTimes {
    // Left empty when the segment has no packet of that kind.
    std::optional<double> video, audio;
    int packets = 0;
};

// The first video and the first audio presentation time in a segment, as ffprobe reports them.
FirstTimes first_times(const std::string& source) {
    // The source may be a file path or an HTTP URL; ffprobe opens both.
    auto result = process::run(
        {"ffprobe", source, "-show_packets", "-print_format", "json", "-v", "quiet"}, 30s);
    // An ASSERT cannot be used in a function that returns a value, so a failed probe is recorded
    // here and the code goes on to parse its output.
    EXPECT_EQ(result.exit_status, 0) << source;
    FirstTimes times;
    const auto doc = nlohmann::json::parse(result.out);
    for (const auto& packet : doc.at("packets")) {
        ++times.packets;
        const auto kind = packet.value("codec_type", "");
        // A packet of another kind also binds to the video time, but only because the reference
        // must bind to something: the test below lets only video and audio packets write. The
        // first packet listed for a kind sets its time, and later ones leave it alone.
        auto& first = kind == "video" ? times.video : kind == "audio" ? times.audio : times.video;
        if ((kind == "video" || kind == "audio") && !first)
            first = std::stod(packet.at("pts_time").get<std::string>());
    }
    return times;
}

}  // namespace

TEST(Segments, HoldTheirKindsAndTimes) {
    struct Case {
        const char* name;
        tb::SegmentSpec spec;
        bool video, audio;
        // Compared with a tolerance of 0.1 s, so 4 accepts a gap from 3.9 to 4.1. Ignored for
        // segments of a single kind.
        double audio_after_video;  // seconds, when both are present
    };
    const Case cases[] = {
        {"normal", tb::normal_segment(), true, true, 0},
        {"audio 3 s late", tb::audio_late_segment(3), true, true, 3},
        {"audio 4 s late", tb::audio_late_segment(4), true, true, 4},
        {"video only", tb::video_only_segment(), true, false, 0},
        {"audio only", tb::audio_only_segment(), false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = tb::segment_file(c.spec);
        // Stops here if the file is missing, since probing it would only add follow-on failures.
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(file.parent_path(), tb::segment_folder());
        const auto times = first_times(file.string());
        // Keeps a nearly empty segment from passing on its first times alone.
        EXPECT_GT(times.packets, 10);
        EXPECT_EQ(times.video.has_value(), c.video);
        EXPECT_EQ(times.audio.has_value(), c.audio);
        if (c.video && c.audio) {
            EXPECT_NEAR(*times.audio - *times.video, c.audio_after_video, 0.1);
        }
    }
}

TEST(Segments, BytesAreTheFileAndMadeOnce) {
    const auto spec = tb::audio_late_segment(4);
    const std::string& bytes = tb::segment_bytes(spec);
    // MPEG-TS: 188-byte packets, each opening with the sync byte.
    ASSERT_FALSE(bytes.empty());
    // Zero bytes would pass this test as well, hence the check for emptiness before it.
    EXPECT_EQ(bytes.size() % 188, 0u);
    // Looks at offsets 0, 188, 376 and so on; ASSERT ends the check at the first wrong one instead
    // of reporting every packet after it.
    for (std::size_t at = 0; at < bytes.size(); at += 188) ASSERT_EQ(bytes[at], '\x47') << at;

    std::ifstream in(tb::segment_file(spec), std::ios::binary);
    const std::string on_disk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(on_disk, bytes);
    // The cache hands out the same bytes, also to several threads at once.
    EXPECT_EQ(&tb::segment_bytes(spec), &bytes);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element without a lock and the vector
    // never reallocates under them.
    std::vector<const std::string*> seen(8);
    // Nothing earlier in this check asks for the video-only bytes, so when it runs alone the eight
    // threads compete for the first request.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = &tb::segment_bytes(tb::video_only_segment()); });
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen.front());

    const auto answer = tb::segment_answer(spec);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "video/mp2t");
    EXPECT_EQ(answer.body, bytes);
    // A spec with both flags false, or with a negative third value, is refused by an exception
    // instead of yielding a segment.
    EXPECT_THROW(tb::segment_bytes({false, false, 0}), std::invalid_argument);
    EXPECT_THROW(tb::segment_bytes({true, true, -2}), std::invalid_argument);
}

TEST(Segments, PlaylistTextReadsBack) {
    // The last argument is the duration given to the segments; 5.96 must survive being written as
    // text and parsed again.
    const auto text = tb::media_playlist(103, 6, {"l_103.ts", "l_104.ts"}, 5.96);
    const auto playlist = vanta::kel::hls::parse_media_playlist(text);
    EXPECT_EQ(playlist.media_sequence, 103);
    EXPECT_EQ(playlist.target_duration, 6);
    ASSERT_EQ(playlist.segments.size(), 2u);
    EXPECT_EQ(playlist.segments[0].uri, "l_103.ts");
    EXPECT_DOUBLE_EQ(playlist.segments[1].duration, 5.96);

    // Without segments the sequence number must still be written and read back.
    const auto empty = vanta::kel::hls::parse_media_playlist(tb::media_playlist(120, 1, {}));
    EXPECT_EQ(empty.media_sequence, 120);
    EXPECT_TRUE(empty.segments.empty());

    // Status 206 keeps the playlist as its body, while 404 drops it.
    EXPECT_EQ(tb::playlist_answer(text, 206).body, text);
    EXPECT_EQ(tb::playlist_answer(text, 206).status, 206);
    EXPECT_TRUE(tb::playlist_answer(text, 404).body.empty());
}

TEST(Segments, ServedStreamIsProbedOverHttp) {
    // As the timing measurement does it: the playlist, then ffprobe on the first segment's URL.
    tb::ScriptedServer server;
    // Returns the name of the served segment, which must match the playlist's entry and completes
    // the URL probed below.
    const auto name = tb::serve_hls_stream(server, {"ch1", "p720", 100, tb::audio_late_segment(4)});
    vanta::kel::http::Session session("127.0.0.1", server.port());
    const auto answer = session.get("/ch1/p720/chunks.m3u8");
    EXPECT_EQ(answer.status, 200);
    const auto playlist = vanta::kel::hls::parse_media_playlist(answer.body);
    EXPECT_EQ(playlist.media_sequence, 100);
    ASSERT_EQ(playlist.segments.size(), 1u);
    EXPECT_EQ(playlist.segments[0].uri, name);

    const auto times = first_times(server.base() + "/ch1/p720/" + name);
    // Must stop the check here, because the next line dereferences both optionals.
    ASSERT_TRUE(times.video && times.audio);
    EXPECT_NEAR(*times.audio - *times.video, 4, 0.1);
    // At least one request, not exactly one, as ffprobe may open the URL more than once.
    EXPECT_GE(server.count("GET", "/ch1/p720/" + name), 1u);

    // The last field sets the status of the playlist's answer. The stream is added while the
    // server is running, and the session already open sees it.
    tb::serve_hls_stream(server, {"ch1", "p360", 7, tb::normal_segment(), 404});
    EXPECT_EQ(session.get("/ch1/p360/chunks.m3u8").status, 404);
}
