// Segment timing of one output stream at the media server's HLS origin: the playlist's
// media sequence and the presentation times of a video and an audio packet at the start
// of its first segment, from ffprobe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vanta/kel/http.hpp>
#include <vanta/kel/json.hpp>

namespace vanta::kel::vex {

inline constexpr std::chrono::seconds PLAYLIST_CONNECT_TIMEOUT{2};
inline constexpr std::chrono::seconds PLAYLIST_READ_TIMEOUT{2};
inline constexpr std::chrono::seconds SEGMENT_PROBE_TIMEOUT{2};

// One measurement; a field that was not measured stays empty (a time of 0 is a value).
struct TimingRecord {
    std::string ch;    // channel uid
    std::string name;  // output stream (pipe) name
    std::optional<long long> sequence;
    std::optional<long long> vtime;  // whole milliseconds
    std::optional<long long> atime;

    // {"ch": ..., "name": ..., "sequence": ..., "vtime": ..., "atime": ...}
    json to_json() const;
};

// The folder of a stream at the origin, "/<uid>/<pipe>/", with both names encoded as
// single path segments, and its playlist "/<uid>/<pipe>/chunks.m3u8".
std::string stream_path(const std::string& ch, const std::string& st);
std::string playlist_path(const std::string& ch, const std::string& st);

// Measures `st` of channel `ch` through `session` (bound to the HLS origin). Never
// throws an ordinary failure: a failed measurement writes one ERROR line and returns what
// was measured before it.
// `probe_timeout` bounds the ffprobe run.
TimingRecord timing(http::Session& session, const std::string& ch, const std::string& st,
                    const std::string& ffprobe = "ffprobe",
                    std::chrono::milliseconds probe_timeout = SEGMENT_PROBE_TIMEOUT);

// A packet's `pts_time` (text or number, in seconds) as whole milliseconds, truncated
// toward zero. Throws on text that is not a number, NaN, infinities and values whose
// milliseconds do not fit.
long long pts_milliseconds(const json& pts_time);

}  // namespace vanta::kel::vex
