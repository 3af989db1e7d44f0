// Settings that more than one library of the system must agree on.
#pragma once

#include <string_view>

namespace vanta::kel {

// Expiry, in seconds, of the stream metrics in the store (a pipe's or an input's bitrate
// and codecs), whether the stream checker or an adapter's monitor writes them. It is
// longer than the cycle pause of either writer (checked beside each pause), so a metric
// lasts from one cycle to the next and lapses soon after its writer stops.
inline constexpr long long METRIC_TTL = 8;

// The media server's endpoint name, which its rules client answers to: the prefix of the
// packetizer value of its channels and the last part of its endpoint notice channel. The
// adapters' names (the rows of tork::ENDPOINTS) are kept apart from it.
inline constexpr std::string_view MEDIA_SERVER_ENDPOINT = "vex";

// The environment variable that holds the second store's password: a secret, never
// logged and withheld from every child process.
inline constexpr const char* B8_PASSWORD_ENV = "KEL_B8_PASSWORD";

}  // namespace vanta::kel
