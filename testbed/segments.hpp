// Real MPEG-TS segments and HLS media playlists for tests of the stream checker: ffmpeg
// makes the segments from its lavfi test sources (testsrc at 160x90 and 25 fps, a 440 Hz
// sine), about one second long each. A kind of segment is made once per run of the test
// binary, in a temporary folder that is removed at exit; later calls read the cache.
// Everything here may be called from several threads at once. A missing ffmpeg is a
// failure (an exception), never a skip.
#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <testbed/scripted_server.hpp>
#include <vector>

namespace vanta::kel::testbed {

inline constexpr const char* kSegmentContentType = "video/mp2t";
inline constexpr const char* kPlaylistContentType = "application/vnd.apple.mpegurl";

// What a segment holds.
struct SegmentSpec {
    bool video = true;
    bool audio = true;
    // Whole seconds by which every audio time stamp runs after the video at the same place of
    // the stream (0 or more): the packets stay interleaved as usual, so the first audio packet
    // comes right beside the first video packet but carries a time audio_delay seconds later.
    int audio_delay = 0;
    auto operator<=>(const SegmentSpec&) const = default;
};

// Video and audio starting together.
inline SegmentSpec normal_segment() {
    return {};
}
// Audio time stamps `seconds` after the video's.
inline SegmentSpec audio_late_segment(int seconds) {
    return {true, true, seconds};
}
inline SegmentSpec video_only_segment() {
    return {true, false, 0};
}
inline SegmentSpec audio_only_segment() {
    return {false, true, 0};
}

// The folder of this run's segments (made on first use).
const std::filesystem::path& segment_folder();
// The segment's file, made on first use.
std::filesystem::path segment_file(const SegmentSpec& spec);
// The segment's bytes.
const std::string& segment_bytes(const SegmentSpec& spec);
// A 200 answer carrying the segment, for a ScriptedServer.
Answer segment_answer(const SegmentSpec& spec);

// The text of an HLS media playlist (a chunks.m3u8) that lists the given segment names, each
// with an EXTINF of segment_duration seconds.
std::string media_playlist(long long media_sequence, int target_duration,
                           const std::vector<std::string>& segment_names,
                           double segment_duration = 1.0);
// A playlist answer with the given status (200 and 206 are what the media server sends).
Answer playlist_answer(const std::string& playlist, int status = 200);

// One output stream of the media server's HLS origin, as the stand-in serves it: GET
// /<uid>/<pipe>/chunks.m3u8 answers a playlist of one segment with the given media sequence,
// and GET /<uid>/<pipe>/<segment name> answers that segment's bytes.
struct HlsStream {
    std::string uid;
    std::string pipe;
    long long media_sequence = 100;
    SegmentSpec segment = normal_segment();
    int playlist_status = 200;
    int target_duration = 1;
};
// Scripts the stream's playlist and segment on server. Returns the segment's name.
std::string serve_hls_stream(ScriptedServer& server, const HlsStream& stream);

}  // namespace vanta::kel::testbed
