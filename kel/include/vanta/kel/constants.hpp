// Settings that more than one library of the system must agree on.
#pragma once

namespace vanta::kel {

// Expiry, in seconds, of the stream metrics in the store (a pipe's or an input's bitrate
// and codecs), whether the stream checker or an adapter's monitor writes them. It is
// longer than the cycle pause of either writer, so a metric lasts from one cycle to the
// next and lapses soon after its writer stops.
inline constexpr long long METRIC_TTL = 8;

// The environment variable that holds the second store's password: a secret, never
// logged and withheld from every child process.
inline constexpr const char* B8_PASSWORD_ENV = "KEL_B8_PASSWORD";

}  // namespace vanta::kel
