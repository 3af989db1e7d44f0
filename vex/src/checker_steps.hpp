// The steps of the stream checker's cycle, each of which can be run on its own, and the
// records they hand each other. Private to the library and its tests: `VEXChecker`
// (vanta/kel/vex/checker.hpp) is what runs them.
//
// Records that come from outside (status documents, pipe lists, pack and group stream
// records) stay JSON; what the checker computes for itself (timing records, timing data,
// stream results, the healthy-stream map) are plain structs. Every pool task owns or
// shares (read-only) the data it uses, so no task points into a scope that may end first:
// the cycle's context is shared and never written, and what a task writes is its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vanta/kel/http.hpp>
#include <vanta/kel/json.hpp>
#include <vanta/kel/pool.hpp>
#include <vanta/kel/store.hpp>
#include <vanta/kel/vex/checker.hpp>
#include <vanta/kel/vex/timing.hpp>
#include <vector>

namespace vanta::kel::vex {

using ChannelSet = std::unordered_set<std::string>;

// Channel uid -> names of its healthy output streams, in the order the entries arose.
class HealthyStreams {
public:
    // The list of `uid`, made empty on first use.
    std::vector<std::string>& operator[](const std::string& uid);
    const std::vector<std::string>* find(const std::string& uid) const;
    bool contains(const std::string& uid) const { return find(uid) != nullptr; }
    std::size_t size() const { return entries_.size(); }
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries() const {
        return entries_;
    }
    // {"uid": ["p1", "p2"], ...}
    std::string text() const;

private:
    std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

// What the timing step of one stream task found. `times` and `sequences` hold sync
// windows; `out` holds this task's own measurements, keyed by the position of the
// measured pipe record in the channel's pipe list (the shared list itself is never
// written).
struct TimingData {
    std::set<long long> times;
    std::set<long long> sequences;
    std::optional<long long> sequence_ref;
    std::vector<std::pair<std::size_t, TimingRecord>> out;

    const TimingRecord* measurement(std::size_t position) const;
};

// The outcome of one stream task.
struct StreamResult {
    std::string name;
    bool healthy = false;
    std::optional<long long> sequence_ref;
};

// What every step of one cycle reads: both store connections, the channel sets read at
// its start and the position of the application measured in it. Made once per cycle and
// shared by its pool tasks, which only read it.
struct CycleContext {
    std::shared_ptr<Store> broker;     // main store
    std::shared_ptr<Store> broker_b8;  // second store
    ChannelSet pull_channels;          // pull-based channels
    ChannelSet forgiving_channels;     // healthy while one stream is
    int target = -1;                   // in the output status

    bool pull_based(const std::string& uid) const { return pull_channels.count(uid) > 0; }
    bool forgiving(const std::string& uid) const { return forgiving_channels.count(uid) > 0; }
};

// Status documents of one cycle.
struct InputStatus {
    json input_status = json::object();
    json input_srt = json::object();
};
struct OutputStatus {
    json output_config = json::object();
    json output_status = json::array();
};

// The steps of one checker, on its settings and its worker pool.
class CheckerSteps {
public:
    explicit CheckerSteps(CheckerSettings settings);
    CheckerSteps(const CheckerSteps&) = delete;
    CheckerSteps& operator=(const CheckerSteps&) = delete;

    const CheckerSettings& settings() const { return settings_; }
    // Through the settings' sleeper when there is one.
    void pause(std::chrono::milliseconds duration) const;
    // Has the media server reload its configuration.
    void reload() const;

    static int _increment_target(int target, std::size_t total);

    InputStatus _fetch_input_status();
    OutputStatus _fetch_output_status();
    void _update_incoming_bitrates(Store& broker, const json& input_status);

    std::vector<std::optional<std::string>> _load_pipe_data(Store& broker,
                                                            const json& output_status);
    // The parsed pipe list, or null after a refresh request (or for a stored JSON null).
    std::shared_ptr<const json> _get_channel_pipes(Store& broker, const json& ch,
                                                   const std::optional<std::string>& pipes);
    std::unique_ptr<http::Session> _new_session() const;

    HealthyStreams _process_output_streams(const std::shared_ptr<const CycleContext>& cycle,
                                           const std::shared_ptr<const json>& output_status,
                                           const std::vector<std::optional<std::string>>& kvpipes);
    std::optional<StreamResult> _process_single_stream(const CycleContext& cycle, const json& ch,
                                                       const json& output, const json& pipes,
                                                       int index);

    // Measures the stream only when `index` is the cycle's target.
    TimingData _check_stream_timing(const CycleContext& cycle, http::Session& session,
                                    const json& ch, const std::string& stname, const json& pipes,
                                    int index);

    bool _validate_pipe_sync(const CycleContext& cycle, const json& ch, const std::string& stname,
                             const json& pipes, const json& output, const TimingData& timing_data);

    bool _handle_desync_event(const CycleContext& cycle, const json& ch, long long retry_limit);
    static bool _values_within_tolerance(const std::set<long long>& values, long long tolerance);
    bool _validate_abr_group_sync(const CycleContext& cycle, const json& ch,
                                  const std::vector<StreamResult>& stream_results);

    void _replicate_limited_protocols(Store& broker, const json& ch, const std::string& stname,
                                      const json& output);
    void _store_output_metrics(Store& broker, const json& ch, const std::string& stname,
                               const json& output);
    // Writes `made_up` into both input slot keys where they are still missing; the input id
    // that the video slot holds afterwards, and whether it is the made-up one.
    static std::pair<std::string, bool> _claim_input_slots(Store& broker, const std::string& vin,
                                                           const std::string& ain,
                                                           const std::string& made_up);
    static std::vector<Command> _output_metric_commands(const json& ch, const std::string& stname,
                                                        const json& output);

    void _evaluate_health_status(const std::shared_ptr<const CycleContext>& cycle,
                                 const std::shared_ptr<const json>& output_config,
                                 const std::shared_ptr<const HealthyStreams>& output_streams);
    void _evaluate_abr_status(const CycleContext& cycle, const json& abr,
                              const HealthyStreams& output_streams);
    // The ABR group's channel uid and its health status; probes idle inputs of a
    // pull-based channel.
    std::pair<std::string, std::string> _abr_verdict(const CycleContext& cycle, const json& abr,
                                                     const HealthyStreams& output_streams);
    bool _verify_input_stream_health(const std::string& channel, const std::string& stream_name,
                                     Store& broker);

private:
    // The steps of `_process_output_streams`, on the streams in flight of one cycle.
    struct StreamWork;
    // Hands the streams off the target added since the last run to the pool as one run.
    void _start_stream_run(StreamWork& work);
    // The channel's streams: the target's each as a task of its own, the others kept for
    // the next run. Skips the "liven" application (the republished copies) and a channel
    // without a pipe list (after a refresh request).
    void _add_channel_streams(StreamWork& work, const json& ch, int position,
                              const std::optional<std::string>& stored);
    // Waits for every stream, in list order; the healthy streams of each application and
    // its stream results (a failed stream is logged and left out).
    std::vector<std::pair<std::string, std::vector<StreamResult>>> _collect_stream_results(
        StreamWork& work);

    CheckerSettings settings_;

public:
    // The worker pool; declared last so that it is the first member to go, finishing its
    // tasks while everything they use still exists.
    WorkerPool executor;
};

// The whole of one number set is one run of consecutive integers (size == max - min + 1).
bool one_run(const std::set<long long>& values);

}  // namespace vanta::kel::vex
