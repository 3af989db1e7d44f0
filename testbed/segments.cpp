/*
 * Makes one-second MPEG-TS segments with ffmpeg and serves them, with matching playlists, from a
 * ScriptedServer. made() is the centre: it checks the spec, looks it up in a process-wide cache
 * and runs ffmpeg only on a miss. The segment functions hand out the cached path or bytes, and
 * serve_hls_stream() scripts a playlist and the segment it lists under one base path.
 */
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <testbed/files.hpp>
#include <testbed/segments.hpp>
#include <vanta/kel/process.hpp>

namespace vanta::kel::testbed {
namespace {

// MPEG-TS time stamps count in 90 kHz ticks.
constexpr long long kTicksPerSecond = 90000;
constexpr auto kFfmpegTimeout = std::chrono::seconds(60);

// The content is kept beside the path, so the file is read once, however often the segment is
// served.
struct Made {
    std::filesystem::path file;
    std::string bytes;
};

// The made segments of this run; the folder goes when the test binary ends.
struct Cache {
    std::mutex mutex;
    std::unique_ptr<TempDir> dir;  // made with the first segment
    std::filesystem::path folder;
    std::map<SegmentSpec, Made> made;  // nodes stay where they are: references remain valid
};

Cache& cache() {
    // A local static is built on first use, safely even when several threads arrive together.
    static Cache instance;
    return instance;
}

// The caller must hold c.mutex. That mutex is not recursive, so code already holding it has to use
// this function and not segment_folder(), which locks it again.
const std::filesystem::path& folder_locked(Cache& c) {
    if (!c.dir) {
        c.dir = std::make_unique<TempDir>("kel-segments");
        c.folder = c.dir->path();
    }
    return c.folder;
}

std::string name_of(const SegmentSpec& spec) {
    // Specs cached separately need different names, since ffmpeg runs with -y and would overwrite
    // the earlier file. Video and audio with a delay of 5 give "av_audio_late_5.ts".
    std::string name = spec.video && spec.audio ? "av" : spec.video ? "video" : "audio";
    if (spec.audio_delay != 0) name += "_audio_late_" + std::to_string(spec.audio_delay);
    return name + ".ts";
}

// The order of arguments matters to ffmpeg: options apply to the next file named, so both inputs
// come first and the codec options follow, just before the output.
std::vector<std::string> ffmpeg_command(const SegmentSpec& spec, const std::filesystem::path& out) {
    std::vector<std::string> argv = {"ffmpeg",    "-nostdin", "-hide_banner",
                                     "-loglevel", "error",    "-y"};
    if (spec.video) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=1"});
    }
    if (spec.audio) {
        argv.insert(argv.end(),
                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"});
    }
    if (spec.video) {
        // At 25 frames per second, a key frame interval of 25 spans the whole second.
        argv.insert(argv.end(),
                    {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25"});
    }
    if (spec.audio) {
        argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "64k", "-ac", "1"});
        // A delay of 10 seconds becomes 10 * 90000, giving "setts=pts=PTS+900000".
        if (spec.audio_delay != 0) {
            // Only the presentation times move; the decoding times keep the packets where
            // the muxer interleaves them, so the late audio sits beside the video it belongs to.
            argv.insert(argv.end(), {"-bsf:a", "setts=pts=PTS+" + std::to_string(spec.audio_delay *
                                                                                 kTicksPerSecond)});
        }
    }
    // One audio frame per PES packet, so every audio packet carries its own time stamp.
    argv.insert(argv.end(), {"-pes_payload_size", "0", "-f", "mpegts", out.string()});
    return argv;
}

const Made& made(const SegmentSpec& spec) {
    if (!spec.video && !spec.audio) throw std::invalid_argument("a segment needs video or audio");
    // The longest delay, 3600 s, is 324000000 ticks, well within the 33 bits of an MPEG-TS time
    // stamp.
    if (spec.audio_delay < 0 || spec.audio_delay > 3600 || (spec.audio_delay != 0 && !spec.audio))
        throw std::invalid_argument("audio_delay must be 0..3600 seconds and needs audio");
    Cache& c = cache();
    // Held while ffmpeg runs as well, so two threads asking for the same spec cause one run;
    // requests for other specs wait too.
    std::lock_guard lock(c.mutex);
    if (auto it = c.made.find(spec); it != c.made.end()) return it->second;

    const auto file = folder_locked(c) / name_of(spec);
    const auto result = process::run(ffmpeg_command(spec, file), kFfmpegTimeout);
    // A failure throws before anything is cached, so the next call for this spec tries again.
    if (result.exit_status != 0)
        throw std::runtime_error("ffmpeg could not make " + file.filename().string() +
                                 " (exit status " + std::to_string(result.exit_status) +
                                 "): " + result.err);
    std::string bytes = read_text(file);
    if (bytes.empty()) throw std::runtime_error("ffmpeg made an empty " + file.string());
    // No code here removes entries, so the returned reference stays good until the cache is
    // destroyed at exit.
    return c.made.emplace(spec, Made{file, std::move(bytes)}).first->second;
}

}  // namespace

const std::filesystem::path& segment_folder() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    return folder_locked(c);
}

std::filesystem::path segment_file(const SegmentSpec& spec) {
    return made(spec).file;
}

const std::string& segment_bytes(const SegmentSpec& spec) {
    return made(spec).bytes;
}

Answer segment_answer(const SegmentSpec& spec) {
    Answer answer;
    // Copies the bytes, so changing the answer leaves the cached segment untouched.
    answer.body = segment_bytes(spec);
    answer.content_type = kSegmentContentType;
    return answer;
}

std::string media_playlist(long long media_sequence, int target_duration,
                           const std::vector<std::string>& segment_names, double segment_duration) {
    char extinf[64];
    // A duration of 1.0 gives "#EXTINF:1.000,". It is independent of target_duration, so the
    // caller has to keep the two consistent.
    std::snprintf(extinf, sizeof extinf, "#EXTINF:%.3f,\n", segment_duration);
    std::string text =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(target_duration) +
        "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(media_sequence) + "\n";
    for (const auto& name : segment_names) text += extinf + name + "\n";
    return text;
}

Answer playlist_answer(const std::string& playlist, int status) {
    Answer answer;
    answer.status = status;
    // For other statuses the playlist text is dropped and the body stays empty.
    if (status == 200 || status == 206) {
        answer.body = playlist;
        answer.content_type = kPlaylistContentType;
    } else {
        answer.content_type = "text/plain";
    }
    return answer;
}

std::string serve_hls_stream(ScriptedServer& server, const HlsStream& stream) {
    const std::string base = "/" + stream.uid + "/" + stream.pipe + "/";
    // With uid "u", pipe "p" and sequence 7, "/u/p/chunks.m3u8" lists "l_7.ts", a relative name
    // that a player resolves to "/u/p/l_7.ts".
    const std::string name = "l_" + std::to_string(stream.media_sequence) + ".ts";
    server.script(
        "GET", base + "chunks.m3u8",
        playlist_answer(media_playlist(stream.media_sequence, stream.target_duration, {name}),
                        stream.playlist_status));
    // The segment is scripted whatever the playlist's status is. Calling again with a higher
    // sequence replaces the playlist, while the earlier segment's route remains.
    server.script("GET", base + name, segment_answer(stream.segment));
    return name;
}

}  // namespace vanta::kel::testbed
