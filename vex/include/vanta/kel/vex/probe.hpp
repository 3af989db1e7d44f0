// Bit-rate probe of one input with ffprobe: the sum of the bit rates of its streams, or
// -1 when the probe failed.
#pragma once

#include <chrono>
#include <string>

namespace vanta::kel::vex {

inline constexpr std::chrono::seconds BITRATE_PROBE_TIMEOUT{6};

// True for a URI that may be handed to ffprobe: it does not start with "-" and its scheme
// is a network stream protocol (http, https, rtmp, rtmps, rtsp, rtsps, srt, udp, rtp, tcp).
bool is_network_stream_uri(const std::string& uri);

// -1 when ffprobe cannot be started, runs past its time-out, exits with a status other
// than 0 or prints something that is not JSON, and for a URI that is not a network
// stream. A document without a list of streams, or a bit rate that is not a whole number
// (or whose sum does not fit), is raised to the caller.
long long get_bitrate_from_input(const std::string& url, const std::string& ffprobe = "ffprobe",
                                 std::chrono::milliseconds timeout = BITRATE_PROBE_TIMEOUT);

}  // namespace vanta::kel::vex
