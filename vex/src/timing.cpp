/*
 * Measures one stream by reading its playlist over HTTP and running ffprobe on the first segment
 * listed there. The result record is filled in stages, first the media sequence and then the video
 * and audio times in milliseconds, and a std::exception at one stage is logged and leaves the
 * later fields empty. Packet times pass through pts_seconds and pts_milliseconds, which accept a
 * JSON number or numeric text.
 */
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <vanta/kel/hls.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/process.hpp>
#include <vanta/kel/value_text.hpp>
#include <vanta/kel/vex/timing.hpp>

namespace vanta::kel::vex {
namespace {

json optional_json(const std::optional<long long>& value) {
    return value ? json(*value) : json(nullptr);
}

double pts_seconds(const json& pts_time) {
    if (pts_time.is_number()) return pts_time.get<double>();
    if (!pts_time.is_string()) throw std::invalid_argument("pts_time is not a number");
    const auto& text = pts_time.get_ref<const std::string&>();
    double value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // The whole text must be consumed: "1.5" passes, while "1.5s", " 1.5" and an empty string are
    // refused.
    if (text.empty() || ec != std::errc() || ptr != end)
        throw std::invalid_argument("pts_time \"" + text + "\" is not a number");
    return value;
}

}  // namespace

json TimingRecord::to_json() const {
    json j = json::object();
    j["ch"] = ch;
    j["name"] = name;
    j["sequence"] = optional_json(sequence);
    j["vtime"] = optional_json(vtime);
    j["atime"] = optional_json(atime);
    return j;
}

std::string stream_path(const std::string& ch, const std::string& st) {
    // The names are encoded one at a time and the slashes added afterwards, so these stay
    // separators.
    return "/" + http::encode_segment(ch) + "/" + http::encode_segment(st) + "/";
}

std::string playlist_path(const std::string& ch, const std::string& st) {
    return stream_path(ch, st) + "chunks.m3u8";
}

long long pts_milliseconds(const json& pts_time) {
    // Scaling comes before the cut to a whole number, so parts of a second count: "12.5" gives
    // 12500.
    return truncate_whole(pts_seconds(pts_time) * 1000, "pts_time " + dump_line(pts_time));
}

TimingRecord timing(http::Session& session, const std::string& ch, const std::string& st,
                    const std::string& ffprobe, std::chrono::milliseconds probe_timeout) {
    // Declared outside the try block so that the values found before a failure are still returned.
    TimingRecord record{ch, st, std::nullopt, std::nullopt, std::nullopt};
    try {
        const std::string base_path = stream_path(ch, st);
        auto response =
            session.get(base_path + "chunks.m3u8",
                        http::Timeouts{PLAYLIST_CONNECT_TIMEOUT, PLAYLIST_READ_TIMEOUT});
        // Any other status returns the empty record without an error line.
        if (response.status != 200 && response.status != 206) return record;

        const auto playlist = hls::parse_media_playlist(response.body);
        if (log::enabled(log::Level::Debug)) {
            log::debug("chunks: {}", playlist.segments.size());
            log::debug("duration: {}", playlist.target_duration
                                           ? std::to_string(*playlist.target_duration)
                                           : std::string("None"));
            log::debug("sequence {}/{}: {}", ch, st, playlist.media_sequence);
        }
        // Stored before the checks below, so an empty playlist or a failed probe still reports its
        // sequence.
        record.sequence = playlist.media_sequence;
        if (playlist.segments.empty()) throw std::runtime_error("the playlist has no segments");

        // The segment's uri is appended to the stream's directory, so it is taken as relative to
        // the playlist.
        const std::string segment = session.base() + base_path + playlist.segments.front().uri;
        auto run = process::run(
            {ffprobe, segment, "-show_packets", "-print_format", "json", "-v", "quiet"},
            probe_timeout);
        if (run.exit_status != 0)
            throw std::runtime_error("ffprobe exited with status " +
                                     std::to_string(run.exit_status));

        const json doc = parse_json(run.out);
        const json& packets = doc.at("packets");
        if (!packets.is_array()) throw std::runtime_error("packets is not a list");
        for (const auto& packet : packets) {
            if (!packet.is_object()) throw std::runtime_error("a packet is not an object");
            auto kind = packet.find("codec_type");
            // A missing or non-text codec_type reads as empty and the packet is skipped. The view
            // points into doc, which outlives the loop.
            const std::string_view type =
                kind != packet.end() && kind->is_string()
                    ? std::string_view(kind->get_ref<const std::string&>())
                    : "";
            if (type == "video")
                record.vtime = pts_milliseconds(packet.at("pts_time"));
            else if (type == "audio")
                record.atime = pts_milliseconds(packet.at("pts_time"));
            // Until both kinds are seen, a later packet overwrites an earlier one of its kind:
            // video 1.0, video 1.5, audio 1.25 gives 1500 and 1250.
            if (record.vtime && record.atime) break;
        }
    } catch (const std::exception& e) {
        log::error("fail calculating timing of {}: {}", ch, e.what());
    }
    return record;
}

}  // namespace vanta::kel::vex
