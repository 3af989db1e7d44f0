// The timing step of a stream task: which pipe records of the stream are measured in
// this cycle, and the sync windows of what was measured.
#include <climits>
#include <cmath>
#include <stdexcept>
#include <vanta/kel/log.hpp>
#include <vanta/kel/value_text.hpp>

#include "checker_steps.hpp"

namespace vanta::kel::vex {
namespace {

const json& pipe_list(const json& pipes) {
    if (!pipes.is_array()) throw std::invalid_argument("the pipe list is not a list");
    return pipes;
}

bool named(const json& record, const std::string& stname) {
    const json& name = record.at("name");
    return name.is_string() && name.get_ref<const std::string&>() == stname;
}

// The idle time of a pack record: a whole number as it is, a real number truncated toward
// zero, a text of decimal digits read as a number.
long long idle_time_of(const json& pack) {
    auto it = pack.find("idle_time");
    if (it == pack.end()) return DEFAULT_IDLE_TIME;
    return whole_number(*it, "idle_time");
}

// The gate's expiry, int(idle_time x 1.5) seconds; below one second the default is taken.
long long gate_expiry(const std::string& uid, long long idle_time) {
    const double seconds = std::trunc(static_cast<double>(idle_time) * 1.5);
    // Redis refuses expiries whose milliseconds do not fit a long long.
    if (seconds > static_cast<double>(LLONG_MAX / 1000))
        throw std::out_of_range("idle_time " + std::to_string(idle_time) +
                                " gives an expiry out of range");
    if (seconds < 1) {
        const long long fallback = static_cast<long long>(DEFAULT_IDLE_TIME * 1.5);
        log::warning("ch {}: idle_time {} gives no timing gate, using {} s", uid, idle_time,
                     fallback);
        return fallback;
    }
    return static_cast<long long>(seconds);
}

// v - 1, v, v + 1; a value at the edge of the range has no window.
void add_window(std::set<long long>& to, long long v, const char* what) {
    if (v == LLONG_MIN || v == LLONG_MAX)
        throw std::out_of_range(std::string(what) + " is out of range");
    to.insert(v - 1);
    to.insert(v);
    to.insert(v + 1);
}

}  // namespace

TimingData CheckerSteps::_check_stream_timing(const CycleContext& cycle, http::Session& session,
                                              const json& ch, const std::string& stname,
                                              const json& pipes, int index) {
    TimingData data;
    const std::string uid = text_or_json(ch.at("app"));
    const bool is_pull_based = cycle.pull_based(uid);
    const json& records = pipe_list(pipes);
    for (std::size_t position = 0; position < records.size(); ++position) {
        if (!named(records[position], stname)) continue;
        // Only the target is measured, and a pull-based channel at most once per life of
        // its gate, which is armed only when the channel is actually measured.
        if (index != cycle.target) continue;
        if (is_pull_based) {
            const std::string gate = "last_timing_check:" + uid;
            if (cycle.broker->get(gate)) continue;
            const auto stored = cycle.broker_b8->get("pack:" + uid);
            const json pack = stored && !stored->empty() ? parse_json(*stored) : json::object();
            if (!pack.is_object())
                throw std::invalid_argument("pack of " + uid + " is not an object");
            cycle.broker->set(gate, "", gate_expiry(uid, idle_time_of(pack)));
        }

        TimingRecord out =
            timing(session, uid, stname, settings_.ffprobe, settings_.segment_probe_timeout);
        if (out.vtime) add_window(data.times, *out.vtime / 1000, "vtime");
        if (out.atime) add_window(data.times, *out.atime / 1000, "atime");
        if (!data.sequence_ref) data.sequence_ref = out.sequence;
        if (out.sequence) add_window(data.sequences, *out.sequence, "sequence");
        data.out.emplace_back(position, std::move(out));
    }
    return data;
}

}  // namespace vanta::kel::vex
