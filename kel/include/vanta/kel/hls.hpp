// Reader of HLS media playlists: segment URIs, target duration and media sequence.
// Tolerates CRLF line ends, blank lines, comments and tags it does not know.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vanta::kel::hls {

class PlaylistError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Segment {
    std::string uri;  // as the playlist gives it
    double duration = 0;  // from #EXTINF, 0 when absent
};

struct MediaPlaylist {
    std::optional<long long> target_duration;  // #EXT-X-TARGETDURATION
    long long media_sequence = 0;               // #EXT-X-MEDIA-SEQUENCE, 0 when absent
    std::vector<Segment> segments;
};

// Throws PlaylistError when the text is not a playlist (no #EXTM3U first line) or a
// known tag carries a value that does not read.
MediaPlaylist parse_media_playlist(std::string_view text);

}  // namespace vanta::kel::hls
