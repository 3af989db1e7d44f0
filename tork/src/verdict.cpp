/*
 * Judges a channel's health from the outputs of its pipes. Times and sequence numbers collect in
 * two sets as the pipes are evaluated, so each pipe is tested together with those before it, and
 * one failed test is enough, because evaluate never sets the flag back. For each pipe reference
 * comes before evaluate: the time test applies only to a pipe whose sequence equals the reference.
 * The free functions reduce JSON numbers to values that fit a window.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vanta/kel/log.hpp>
#include <vanta/kel/packetizer/health_status.hpp>
#include <vanta/kel/tork/metric_text.hpp>
#include <vanta/kel/tork/verdict.hpp>
#include <vanta/kel/value_text.hpp>

namespace vanta::kel::tork {

namespace {

constexpr long long LOWEST = std::numeric_limits<long long>::min();
constexpr long long HIGHEST = std::numeric_limits<long long>::max();
// Reals beyond this cannot be turned into a long long with room for the window's +-1.
constexpr double REAL_LIMIT = 9.2e18;

}  // namespace

void SyncSet::add_window(long long v) {
    // At either end of the range v - 1 or v + 1 would overflow, which is undefined for signed
    // numbers.
    if (v == LOWEST || v == HIGHEST) throw std::out_of_range("sync window outside the range");
    values_.insert(v - 1);
    values_.insert(v);
    values_.insert(v + 1);
}

bool SyncSet::in_sync() const {
    // Without this, begin and rbegin would be read on an empty set.
    if (values_.empty()) return true;
    // The span in unsigned arithmetic: exact for any two long longs.
    const auto span = static_cast<std::uint64_t>(*values_.rbegin()) -
                      static_cast<std::uint64_t>(*values_.begin());
    // 10 and 13 give 9 to 14: span 5, six members, in sync. 10 and 14 leave out 12: span 6, six
    // members, not in sync.
    return span == values_.size() - 1;
}

std::optional<long long> window_value(const json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // HIGHEST itself is refused too, as it leaves no room for v + 1.
        if (u >= static_cast<std::uint64_t>(HIGHEST)) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v == LOWEST || v == HIGHEST) return std::nullopt;
        return v;
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The range is tested before the cast below, which is undefined for a real that does not
        // fit. 5.0 passes and gives 5; 5.5 gives no value.
        if (!std::isfinite(d) || std::fabs(d) >= REAL_LIMIT || std::trunc(d) != d)
            return std::nullopt;
        return static_cast<long long>(d);
    }
    return std::nullopt;
}

std::optional<long long> whole_seconds(const json& out, const char* field) {
    if (!out.is_object()) return std::nullopt;
    auto it = out.find(field);
    if (it == out.end()) return std::nullopt;
    // Dividing by 1000 brings a 64-bit integer down to at most about 1.8e16 in size, so the two
    // integer branches need no range check.
    const json& ms = *it;
    // Integers divide exactly; truncation toward zero is C++'s own.
    if (ms.is_number_unsigned()) return static_cast<long long>(ms.get<std::uint64_t>() / 1000);
    if (ms.is_number_integer()) return static_cast<long long>(ms.get<std::int64_t>() / 1000);
    if (ms.is_number_float()) {
        double s = ms.get<double>() / 1000.0;
        if (!std::isfinite(s) || std::fabs(s) >= REAL_LIMIT) return std::nullopt;
        return static_cast<long long>(std::trunc(s));
    }
    return std::nullopt;
}

bool above_zero(const json& value, const char* what) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
    if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
    if (value.is_number_float()) return value.get<double>() > 0.0;  // NaN is not above 0
    throw std::invalid_argument(std::string(what) + " is not a number: " + text_or_json(value));
}

ChannelVerdict::ChannelVerdict(std::string uid) : sequence(nullptr), uid_(std::move(uid)) {}

void ChannelVerdict::reference(const json& pipe) {
    // While no reference is found, a pipe without `out` or `sequence` throws; afterwards later
    // pipes are not read here.
    if (sequence.is_null()) sequence = pipe.at("out").at("sequence");
}

void ChannelVerdict::fail(const std::string& pipe_name, const char* what) {
    healthy = false;
    log::info("ch {} {} {}", uid_, pipe_name, what);
}

void ChannelVerdict::evaluate(const json& pipe) {
    const json& out = pipe.at("out");
    const std::string name = text_or_json(pipe.at("name"));
    // A pipe without bitrate leaves both sets untouched, so its times and sequence cannot put
    // other pipes out of sync.
    if (!above_zero(out.at("bitrate"), "bitrate of out")) {
        fail(name, "bitrate not found");
        return;
    }
    if (auto v = whole_seconds(out, "vtime")) times.add_window(*v);
    if (auto a = whole_seconds(out, "atime")) times.add_window(*a);
    const json& seq = out.at("sequence");
    if (!seq.is_null()) {
        auto s = window_value(seq);
        // In the monitor's pass this exception ends the channel: its health report is not queued.
        if (!s)
            throw std::invalid_argument("sequence of out is not a whole number: " +
                                        text_or_json(seq));
        sequences.add_window(*s);
    }
    json shown = json::object();
    shown["name"] = pipe.at("name");
    shown["vtime"] = out.at("vtime");
    shown["atime"] = out.at("atime");
    log::debug(dump_line(shown));

    // A pipe whose own vbitrate is 0 is not expected to deliver video, so a null vcodec is no
    // failure then. The audio test works the same way.
    if (above_zero(pipe.at("vbitrate"), "vbitrate of pipe") && out.at("vcodec").is_null())
        fail(name, "video not found");
    if (above_zero(pipe.at("abitrate"), "abitrate of pipe") && out.at("acodec").is_null())
        fail(name, "audio not found");
    // The set is tested after every pipe, so order counts: 10, 12, 14 pass at each step, while 10,
    // 14 fail at the second pipe even if 12 follows.
    if (!sequences.empty() && !sequences.in_sync()) fail(name, "sequence is out of sync");
    // With vtime 12999 and atime 15999 the seconds are 12 and 15, in sync; atime 16000 gives 16,
    // which leaves 14 uncovered and fails.
    if (!sequence.is_null() && seq == sequence && !times.empty() && !times.in_sync())
        fail(name, "audio/video is out of sync");
}

const std::string& ChannelVerdict::health_status() const {
    return healthy ? packetizer::STATUS_HEALTHY : packetizer::STATUS_UNHEALTHY;
}

}  // namespace vanta::kel::tork
