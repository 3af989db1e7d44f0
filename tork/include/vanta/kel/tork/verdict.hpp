// The health verdict of one endpoint channel, built pipe by pipe during the monitor's
// channel pass.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vanta/kel/json.hpp>

namespace vanta::kel::tork {

// Sync windows of measured whole numbers (times in seconds, media sequence numbers).
// A measurement v adds v-1, v and v+1; the set is in sync when, sorted, it is one run of
// consecutive whole numbers, so two measurements are in sync exactly when they differ by
// 3 or less.
class SyncSet {
public:
    // v must lie strictly inside the range of long long (see `window_value`).
    void add_window(long long v);
    bool empty() const { return values_.empty(); }
    // O(1): the members are distinct, so they form one run exactly when the span from the
    // least to the greatest equals their count less one.
    bool in_sync() const;
    const std::set<long long>& values() const { return values_; }

private:
    std::set<long long> values_;
};

// A whole number whose window fits: an integer, or a real without fractional part, both
// strictly inside the range of long long. No value otherwise (text, null, NaN, infinities,
// fractions, huge values).
std::optional<long long> window_value(const json& value);

// The reported time `field` of `out` (milliseconds) in whole seconds, truncated toward
// zero (12999 gives 12, -500 gives 0). No value when the field is missing, null, not a
// number, or too large for a window.
std::optional<long long> whole_seconds(const json& out, const char* field);

// True when `value` is a number above 0; false for a number at or below 0 and for NaN;
// std::invalid_argument naming `what` for anything that is not a number.
bool above_zero(const json& value, const char* what);

class ChannelVerdict {
public:
    // The reset: healthy, both sets empty, no reference sequence.
    explicit ChannelVerdict(std::string uid);

    // First step for every pipe, whatever its bit rate: the first non-null `sequence` of
    // an `out` becomes the channel's reference.
    void reference(const json& pipe);
    // The pipe's tests; logs what it finds.
    void evaluate(const json& pipe);
    // "healthy" or "unhealthy".
    const std::string& health_status() const;

    const std::string& uid() const { return uid_; }
    bool healthy = true;
    SyncSet times;
    SyncSet sequences;
    json sequence;  // the reference, null until found

private:
    void fail(const std::string& pipe_name, const char* what);

    std::string uid_;
};

}  // namespace vanta::kel::tork
