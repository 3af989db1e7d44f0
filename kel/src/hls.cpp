/*
 * Turns the text of an HLS media playlist into a target duration, a media sequence number and a
 * list of segments, in one pass over its lines. The header must come first; after it, a duration
 * tag is held until the next URI line takes it. Numbers go through two strict readers that throw
 * PlaylistError with the offending value, so a bad number ends the parse without a partial result.
 */
#include <charconv>
#include <cmath>
#include <string>
#include <vanta/kel/hls.hpp>

namespace vanta::kel::hls {
namespace {

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string shown(std::string_view value) {
    constexpr std::size_t limit = 40;
    if (value.size() <= limit) return "\"" + std::string(value) + "\"";
    return "\"" + std::string(value.substr(0, limit)) + "...\"";
}

// A decimal-integer: ASCII digits only, no sign, and small enough for a long long.
long long read_integer(std::string_view tag, std::string_view value) {
    value = trim(value);
    long long number = 0;
    const char* end = value.data() + value.size();
    // from_chars accepts a leading minus, so the digits are checked apart: "-5" fails here, while
    // twenty nines fail on ec.
    bool digits_only = !value.empty();
    for (char c : value) digits_only = digits_only && c >= '0' && c <= '9';
    auto [ptr, ec] = std::from_chars(value.data(), end, number);
    if (!digits_only || ec != std::errc() || ptr != end)
        throw PlaylistError(std::string(tag) + " is not a whole number in range: " + shown(value));
    return number;
}

// A decimal-floating-point duration: finite and not negative.
double read_duration(std::string_view tag, std::string_view value) {
    value = trim(value);
    double number = 0;
    const char* end = value.data() + value.size();
    // Keeps out forms from_chars would take, such as "inf" and "1e3". "1.2.3" passes this check
    // but fails below, as parsing stops at the second dot.
    bool plain = !value.empty();
    for (char c : value) plain = plain && ((c >= '0' && c <= '9') || c == '.');
    auto [ptr, ec] = std::from_chars(value.data(), end, number);
    if (!plain || ec != std::errc() || ptr != end || !std::isfinite(number) || number < 0)
        throw PlaylistError(std::string(tag) + " is not a duration: " + shown(value));
    return number;
}

}  // namespace

MediaPlaylist parse_media_playlist(std::string_view text) {
    MediaPlaylist playlist;
    bool header_seen = false;
    double pending_duration = 0;

    std::size_t pos = 0;
    // Without a further newline pos becomes size + 1, which ends the loop; a final newline yields
    // one last empty line, which is skipped.
    while (pos <= text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = trim(text.substr(pos, eol - pos));
        pos = eol + 1;

        if (!header_seen) {
            if (line.substr(0, 3) == "\xEF\xBB\xBF") line = trim(line.substr(3));  // UTF-8 BOM
            if (line.empty()) continue;
            if (line != "#EXTM3U")
                throw PlaylistError("not an HLS playlist: no #EXTM3U first line");
            header_seen = true;
            continue;
        }
        if (line.empty()) continue;
        if (line.front() != '#') {
            // The duration is used once: a URI line with no #EXTINF since the previous URI gets 0.
            playlist.segments.push_back(Segment{std::string(line), pending_duration});
            pending_duration = 0;
            continue;
        }
        std::size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        std::string_view value =
            colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
        if (name == "#EXT-X-TARGETDURATION") {
            playlist.target_duration = read_integer(name, value);
        } else if (name == "#EXT-X-MEDIA-SEQUENCE") {
            playlist.media_sequence = read_integer(name, value);
        } else if (name == "#EXTINF") {
            // The title is cut off at the comma: "9.009,Intro" gives 9.009. Without a comma the
            // whole value is read.
            pending_duration = read_duration(name, value.substr(0, value.find(',')));
        }
        // Comments and every other tag are passed over.
    }
    // Reached with empty or blank text, where no line got as far as the header check.
    if (!header_seen) throw PlaylistError("not an HLS playlist: no #EXTM3U first line");
    return playlist;
}

}  // namespace vanta::kel::hls
