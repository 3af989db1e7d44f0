// The output streams of one cycle on the worker pool: one task per stream, its output
// metrics, and the input metrics of streams fed by limited-protocol inputs.
#include <future>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vanta/kel/keys.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/pipeline.hpp>
#include <vanta/kel/vex/checker.hpp>
#include <vanta/kel/vex/checker_values.hpp>

namespace vanta::kel::vex {
namespace {

std::string field_or(const json& output, const char* name, const char* fallback) {
    auto it = output.find(name);
    return it == output.end() ? std::string(fallback) : store_value(*it, name);
}

Command set_ex(std::string key, std::string value, long long seconds) {
    return {"SET", std::move(key), std::move(value), "EX", std::to_string(seconds)};
}

}  // namespace

HealthyStreams VEXChecker::_process_output_streams(
    const std::shared_ptr<Store>& broker, const std::shared_ptr<Store>& broker_b8,
    const std::shared_ptr<const json>& output_status,
    const std::vector<std::optional<std::string>>& kvpipes,
    const std::shared_ptr<const ChannelSet>& pull_channels, int target,
    const std::shared_ptr<const ChannelSet>& forgiving_channels) {
    struct Task {
        std::string uid;
        std::future<std::optional<StreamResult>> handle;
    };
    std::vector<Task> tasks;
    HealthyStreams healthy;
    std::map<std::string, const json*> ch_by_app;

    if (!output_status->empty() && !output_status->is_array())
        throw std::invalid_argument("the output status is not a list");

    int index = 0;
    for (const auto& ch : *output_status) {
        const int position = index++;
        try {
            if (ch.at("app") == "liven") continue;
            const std::optional<std::string> stored =
                static_cast<std::size_t>(position) < kvpipes.size() ? kvpipes[position]
                                                                    : std::nullopt;
            auto pipes = _get_channel_pipes(*broker, ch, stored);
            if (!pipes) continue;
            const std::string uid = text_of(ch.at("app"));
            healthy[uid];
            ch_by_app[uid] = &ch;
            const json& streams = ch.at("streams");
            if (!streams.is_array())
                throw std::invalid_argument("streams of " + uid + " is not a list");
            for (std::size_t k = 0; k < streams.size(); ++k) {
                // The task keeps alive everything it reads: the document (and with it the
                // entry and the stream), the pipe list, the sets and the connections.
                auto handle = executor.submit([this, broker, broker_b8, output_status, position, k,
                                               pipes, pull_channels, target, forgiving_channels] {
                    const json& entry = (*output_status)[static_cast<std::size_t>(position)];
                    return _process_single_stream(*broker, *broker_b8, entry, entry["streams"][k],
                                                  *pipes, *pull_channels, position, target,
                                                  *forgiving_channels);
                });
                tasks.push_back({uid, std::move(handle)});
            }
        } catch (const std::exception& e) {
            log::error("ch {}: {}", text_of(ch.at("app")), e.what());
            log::print_exception(e);
        }
    }

    std::vector<std::pair<std::string, std::vector<StreamResult>>> results_by_app;
    std::map<std::string, std::size_t> result_index;
    for (auto& task : tasks) {
        std::optional<StreamResult> result;
        try {
            result = task.handle.get();
        } catch (const std::exception& e) {
            log::error("Thread processing {} error: {}", task.uid, e.what());
            continue;
        }
        if (!result) continue;
        auto [it, fresh] = result_index.emplace(task.uid, results_by_app.size());
        if (fresh) results_by_app.emplace_back(task.uid, std::vector<StreamResult>{});
        if (result->healthy) healthy[task.uid].push_back(result->name);
        results_by_app[it->second].second.push_back(std::move(*result));
    }

    for (const auto& [uid, results] : results_by_app) {
        if (!_validate_abr_group_sync(*ch_by_app.at(uid), results, *broker, *forgiving_channels))
            healthy[uid].clear();
    }
    return healthy;
}

std::optional<StreamResult> VEXChecker::_process_single_stream(
    Store& broker, Store& broker_b8, const json& ch, const json& output, const json& pipes,
    const ChannelSet& pull_channels, int index, int target, const ChannelSet& forgiving_channels) {
    if (!output.is_object()) throw std::invalid_argument("an output stream entry is not an object");
    const std::string uid = text_of(ch.at("app"));
    auto strm = output.find("strm");
    const std::string stname = strm == output.end() ? std::string() : text_of(*strm);
    if (!output.contains("bandwidth")) {
        log::info("ch {} {} bitrate not found", uid, stname);
        return std::nullopt;
    }
    const bool is_pull_based = pull_channels.count(uid) > 0;
    auto session = _new_session();
    const TimingData timing_data = _check_stream_timing(*session, broker, broker_b8, ch, stname,
                                                        pipes, is_pull_based, index, target);
    const bool verdict =
        _validate_pipe_sync(ch, stname, pipes, output, timing_data, broker, forgiving_channels);

    // The input and output metric writes go out together, in their order.
    std::vector<Command> writes;
    _replicate_limited_protocols(broker, ch, stname, output, &writes);
    auto metrics = _output_metric_commands(ch, stname, output);
    writes.insert(writes.end(), metrics.begin(), metrics.end());
    send_together(broker, writes);

    return StreamResult{stname, verdict, timing_data.sequence_ref};
}

std::vector<Command> VEXChecker::_output_metric_commands(const json& ch, const std::string& stname,
                                                         const json& output) {
    const std::string prefix = keys::pipe_prefix(text_of(ch.at("app")), stname);
    return {set_ex(prefix + "bitrate", field_or(output, "bandwidth", "0"), METRIC_TTL),
            set_ex(prefix + "acodec", field_or(output, "acodec", "none"), METRIC_TTL),
            set_ex(prefix + "vcodec", field_or(output, "vcodec", "none"), METRIC_TTL)};
}

void VEXChecker::_store_output_metrics(Store& broker, const json& ch, const std::string& stname,
                                       const json& output) {
    send_together(broker, _output_metric_commands(ch, stname, output));
}

void VEXChecker::_replicate_limited_protocols(Store& broker, const json& ch,
                                              const std::string& stname, const json& output,
                                              std::vector<Command>* deferred) {
    const std::string bitrate = field_or(output, "bandwidth", "0");
    const std::string vcodec = field_or(output, "vcodec", "none");
    const std::string acodec = field_or(output, "acodec", "none");
    auto protocol = output.find("protocol");
    const std::string name = protocol == output.end() ? std::string("?") : text_of(*protocol);
    const std::string label{PROTOCOLS.get(name).value_or("?")};
    if (!is_limited_protocol(label)) return;

    const std::string uid = text_of(ch.at("app"));
    const std::string vin = keys::pipe_field(uid, stname, "vin");
    const std::string ain = keys::pipe_field(uid, stname, "ain");
    auto slots = broker.mget({vin, ain});
    std::vector<Command> writes;
    std::string input_id;
    if (slots.at(0))
        input_id = *slots[0];
    else if (slots.at(1))
        input_id = *slots[1];
    else {
        const auto [seconds, micros] = broker.time();
        const std::string made_up = std::to_string(seconds) + std::to_string(micros);
        bool claimed = false;
        std::tie(input_id, claimed) = _claim_input_slots(broker, vin, ain, made_up);
        if (claimed) writes.push_back({"SET", keys::input_field(input_id, "protocol"), label});
    }
    const std::string input = keys::input_prefix(input_id);
    writes.push_back(set_ex(input + "bitrate", bitrate, METRIC_TTL));
    writes.push_back(set_ex(input + "acodec", acodec, METRIC_TTL));
    writes.push_back(set_ex(input + "vcodec", vcodec, METRIC_TTL));
    if (deferred)
        deferred->insert(deferred->end(), writes.begin(), writes.end());
    else
        send_together(broker, writes);
}

std::pair<std::string, bool> VEXChecker::_claim_input_slots(Store& broker, const std::string& vin,
                                                            const std::string& ain,
                                                            const std::string& made_up) {
    // Written only where still missing: a publication that got there first keeps its
    // input ids, and the one in the video slot is the one used.
    auto claimed = send_together(
        broker, {{"SET", vin, made_up, "NX", "GET"}, {"SET", ain, made_up, "NX", "GET"}});
    if (claimed.at(0).is_nil()) return {made_up, true};
    return {claimed[0].str, false};
}

}  // namespace vanta::kel::vex
