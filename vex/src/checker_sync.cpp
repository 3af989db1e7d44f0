// Synchronisation checks of the stream checker: codecs, sequence and audio/video sync of
// one stream, sequence agreement across an application's streams, and the desync
// handling that decides between a reload and the channel's error event.
#include <fmt/format.h>

#include <stdexcept>
#include <vanta/kel/functions.hpp>
#include <vanta/kel/keys.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/packetizer/health_status.hpp>
#include <vanta/kel/value_text.hpp>

#include "checker_steps.hpp"

namespace vanta::kel::vex {
namespace {

// `a - b <= limit` for any two long longs, without overflow.
bool spread_at_most(long long low, long long high, unsigned long long limit) {
    return static_cast<unsigned long long>(high) - static_cast<unsigned long long>(low) <= limit;
}

// A pipe record's `vbitrate`/`abitrate` is above 0.
bool carries(const json& record, const char* field) {
    const json& value = record.at(field);
    if (value.is_boolean()) return value.get<bool>();
    if (!value.is_number()) throw std::invalid_argument(std::string(field) + " is not a number");
    return value.get<double>() > 0;
}

}  // namespace

bool one_run(const std::set<long long>& values) {
    if (values.empty()) return true;
    // The members are distinct, so they are one run exactly when they span size - 1.
    const unsigned long long span = static_cast<unsigned long long>(*values.rbegin()) -
                                    static_cast<unsigned long long>(*values.begin());
    return span == values.size() - 1;
}

bool CheckerSteps::_validate_pipe_sync(const CycleContext& cycle, const json& ch,
                                       const std::string& stname, const json& pipes,
                                       const json& output, const TimingData& timing_data) {
    if (!pipes.is_array()) throw std::invalid_argument("the pipe list is not a list");
    const std::string uid = text_or_json(ch.at("app"));
    for (std::size_t position = 0; position < pipes.size(); ++position) {
        const json& record = pipes[position];
        const json& name = record.at("name");
        if (!name.is_string() || name.get_ref<const std::string&>() != stname) continue;
        if (carries(record, "vbitrate") && !output.contains("vcodec")) {
            log::info("ch {} {} video not found", uid, stname);
            return false;
        }
        if (carries(record, "abitrate") && !output.contains("acodec")) {
            log::info("ch {} {} audio not found", uid, stname);
            return false;
        }
        const long long retry_limit = 2 * static_cast<long long>(pipes.size()) - 1;
        if (!timing_data.sequences.empty() && !one_run(timing_data.sequences)) {
            log::info("ch {} {} is out of sync", uid, stname);
            if (!_handle_desync_event(cycle, ch, retry_limit)) return false;
        }
        // A record that was not measured has no sequence of its own to match the reference.
        const TimingRecord* out = timing_data.measurement(position);
        if (timing_data.sequence_ref && out && out->sequence == timing_data.sequence_ref &&
            !timing_data.times.empty() && !one_run(timing_data.times)) {
            log::info("ch {} {} audio/video is out of sync", uid, stname);
            if (!_handle_desync_event(cycle, ch, retry_limit)) return false;
        }
    }
    return true;
}

bool CheckerSteps::_handle_desync_event(const CycleContext& cycle, const json& ch,
                                        long long retry_limit) {
    Store& broker = *cycle.broker;
    const std::string uid = text_or_json(ch.at("app"));
    const std::string key = keys::reloading(uid);
    if (cycle.forgiving(uid)) {
        // The counter gets its expiry in the same transaction that raises it, so it can
        // never be left without one; accepted attempts then re-arm the window.
        auto replies = broker.transaction(
            {{"INCR", key}, {"EXPIRE", key, std::to_string(DESYNC_WINDOW), "NX"}});
        const long long n = replies.at(0).as_integer();
        if (n <= retry_limit) {
            broker.expire(key, DESYNC_WINDOW);
            log::info("ch {} has desynced streams, trying to resync. [{}]", uid, n);
            reload();
            return true;
        }
        log::info("ch {} has desynced streams. Automatic sync recovery failed.", uid);
    }
    broker.publish(packetizer::error_event_channel(uid), packetizer::STATUS_UNHEALTHY);
    functions::switching_sensitivity_increases(true, uid, broker);
    return false;
}

bool CheckerSteps::_values_within_tolerance(const std::set<long long>& values,
                                            long long tolerance) {
    if (values.empty()) throw std::invalid_argument("no values to compare");
    if (tolerance < 0) return false;
    return spread_at_most(*values.begin(), *values.rbegin(),
                          static_cast<unsigned long long>(tolerance));
}

bool CheckerSteps::_validate_abr_group_sync(const CycleContext& cycle, const json& ch,
                                            const std::vector<StreamResult>& stream_results) {
    const long long retry_limit = 2 * static_cast<long long>(stream_results.size()) - 1;
    std::set<long long> values;
    for (const auto& result : stream_results)
        if (result.sequence_ref) values.insert(*result.sequence_ref);
    if (values.size() > 1 && !_values_within_tolerance(values, ABR_GROUP_SEQUENCE_TOLERANCE)) {
        log::info("ch {} ABR streams out of sequence sync: [{}]", text_or_json(ch.at("app")),
                  fmt::join(values, ", "));
        return _handle_desync_event(cycle, ch, retry_limit);
    }
    return true;
}

}  // namespace vanta::kel::vex
