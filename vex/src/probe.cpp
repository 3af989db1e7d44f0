/*
 * Sums the bit rates that ffprobe reports for the streams behind a network address. The address is
 * first checked against a list of schemes, then ffprobe runs under the caller's timeout and its
 * JSON output is added up. Failures up to and including the parsing of that output are logged and
 * give -1, while output of an unexpected shape throws.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <vanta/kel/http.hpp>
#include <vanta/kel/json.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/process.hpp>
#include <vanta/kel/value_text.hpp>
#include <vanta/kel/vex/probe.hpp>

namespace vanta::kel::vex {
namespace {

constexpr std::array<std::string_view, 10> NETWORK_SCHEMES = {
    "http", "https", "rtmp", "rtmps", "rtsp", "rtsps", "srt", "udp", "rtp", "tcp"};

}  // namespace

bool is_network_stream_uri(const std::string& uri) {
    if (uri.empty() || uri.front() == '-') return false;
    const auto colon = uri.find("://");
    if (colon == std::string::npos) return false;
    std::string scheme = uri.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(NETWORK_SCHEMES.begin(), NETWORK_SCHEMES.end(), scheme) !=
           NETWORK_SCHEMES.end();
}

long long get_bitrate_from_input(const std::string& url, const std::string& ffprobe,
                                 std::chrono::milliseconds timeout) {
    json doc;
    try {
        if (!is_network_stream_uri(url))
            throw std::invalid_argument("not a network stream address");
        // "-i" makes ffprobe take the address as its input whatever it looks like.
        auto run = process::run(
            {ffprobe, "-v", "error", "-show_entries", "stream=bit_rate", "-of", "json", "-i", url},
            timeout);
        if (run.exit_status != 0) {
            log::info("stream {} unhealthy", url);
            return -1;
        }
        doc = parse_json(run.out);
    } catch (const std::exception& e) {
        log::error("Error on ffprobe of {}: {}", url, e.what());
        return -1;
    }

    // From here on errors reach the caller as exceptions; a missing "streams" key throws from
    // at().
    const json& streams = doc.at("streams");
    if (!streams.is_array()) throw std::invalid_argument("ffprobe streams is not a list");
    long long sum = 0;
    for (const auto& stream : streams) {
        if (!stream.is_object()) throw std::invalid_argument("an ffprobe stream is not an object");
        auto rate = stream.find("bit_rate");
        // A stream without bit_rate counts as 0, so 800000 and a missing rate sum to 800000, and
        // an empty list gives 0, not -1.
        const long long value = rate == stream.end() ? 0 : whole_number(*rate, "bit_rate");
        if (__builtin_add_overflow(sum, value, &sum))
            throw std::overflow_error("the sum of the bit rates overflows");
    }
    return sum;
}

}  // namespace vanta::kel::vex
