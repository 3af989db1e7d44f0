// The output streams of one cycle on the worker pool: the streams of the application due
// for timing one task per stream; the others, which need no measurement and so nothing
// from the store before their writes, in runs of many streams per task whose store work
// shares two round trips: one for the input slots of streams fed by limited-protocol
// inputs, one for every stream's metrics.
#include <deque>
#include <future>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vanta/kel/keys.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/pipeline.hpp>
#include <vanta/kel/value_text.hpp>

#include "checker_steps.hpp"

namespace vanta::kel::vex {
namespace {

std::string field_or(const json& output, const char* name, const char* fallback) {
    auto it = output.find(name);
    return it == output.end() ? std::string(fallback) : store_text(*it, name);
}

// Streams off the target judged by one pool task, their store work sharing two round trips.
constexpr std::size_t STREAMS_PER_RUN = 256;

Command set_ex(std::string key, std::string value, long long seconds) {
    return set_command(std::move(key), std::move(value), {.ex = seconds});
}

// The values a stream's metric keys get, read in this order.
struct StreamValues {
    std::string bitrate;
    std::string vcodec;
    std::string acodec;

    explicit StreamValues(const json& output)
        : bitrate(field_or(output, "bandwidth", "0")),
          vcodec(field_or(output, "vcodec", "none")),
          acodec(field_or(output, "acodec", "none")) {}
};

std::vector<Command> metric_commands(const std::string& uid, const std::string& stname,
                                     const StreamValues& values) {
    const std::string prefix = keys::pipe_prefix(uid, stname);
    return {set_ex(prefix + "bitrate", values.bitrate, METRIC_TTL),
            set_ex(prefix + "acodec", values.acodec, METRIC_TTL),
            set_ex(prefix + "vcodec", values.vcodec, METRIC_TTL)};
}

// What a stream fed by a limited-protocol input copies to its input's metric keys.
struct LimitedInput {
    std::string label;
    std::string bitrate;
    std::string vcodec;
    std::string acodec;
    std::string vin;  // the input slot keys
    std::string ain;
};

// Nothing when the stream's protocol is not a limited one.
std::optional<LimitedInput> limited_input(const std::string& uid, const std::string& stname,
                                          const json& output, const StreamValues& values) {
    auto protocol = output.find("protocol");
    const std::string name = protocol == output.end() ? std::string("?") : text_or_json(*protocol);
    std::string label(PROTOCOLS.get(name).value_or("?"));
    if (!is_limited_protocol(label)) return std::nullopt;
    return LimitedInput{std::move(label),
                        values.bitrate,
                        values.vcodec,
                        values.acodec,
                        keys::pipe_field(uid, stname, "vin"),
                        keys::pipe_field(uid, stname, "ain")};
}

// The input metric writes once the slots are read: the input id is the video slot's, else
// the audio slot's; with both missing one is made up and claimed.
std::vector<Command> limited_input_writes(Store& broker, const LimitedInput& in,
                                          const std::optional<std::string>& vin,
                                          const std::optional<std::string>& ain) {
    std::vector<Command> writes;
    std::string input_id;
    if (vin)
        input_id = *vin;
    else if (ain)
        input_id = *ain;
    else {
        const auto [seconds, micros] = broker.time();
        const std::string made_up = std::to_string(seconds) + std::to_string(micros);
        bool claimed = false;
        std::tie(input_id, claimed) =
            CheckerSteps::_claim_input_slots(broker, in.vin, in.ain, made_up);
        if (claimed) writes.push_back({"SET", keys::input_field(input_id, "protocol"), in.label});
    }
    const std::string input = keys::input_prefix(input_id);
    writes.push_back(set_ex(input + "bitrate", in.bitrate, METRIC_TTL));
    writes.push_back(set_ex(input + "acodec", in.acodec, METRIC_TTL));
    writes.push_back(set_ex(input + "vcodec", in.vcodec, METRIC_TTL));
    return writes;
}

// A stream whose store work waits for the cycle's shared round trips.
struct Pending {
    StreamResult result;
    std::vector<Command> metrics;  // its output metric writes
    std::optional<LimitedInput> limited;
    std::size_t slots_at = 0;  // the reply of its slot read
    std::size_t first = 0;     // its first write
    std::size_t count = 0;
};

// The outcome of one stream, taken in submission order: a pool task, or a stream handled
// on the cycle's thread (a result, none, or the failure that ended it).
struct Outcome {
    std::string uid;
    std::future<std::optional<StreamResult>> task;  // a stream of the target
    // A stream off the target: what it reads, and what judging it gave.
    const json* ch = nullptr;
    const json* output = nullptr;
    std::shared_ptr<const json> pipes;
    int position = 0;
    std::optional<Pending> pending;
    std::string failure;
};

// Steps of a stream up to its writes: nothing when the stream is skipped (no bit rate);
// otherwise its result and the writes that do not depend on the store.
// `session` is made on first use (a stream handled on the cycle's thread shares one that
// nothing is measured with).
std::optional<Pending> judge(CheckerSteps& steps, std::unique_ptr<http::Session>& session,
                             const CycleContext& cycle, const json& ch, const json& output,
                             const json& pipes, int index) {
    if (!output.is_object()) throw std::invalid_argument("an output stream entry is not an object");
    const std::string uid = text_or_json(ch.at("app"));
    auto strm = output.find("strm");
    const std::string stname = strm == output.end() ? std::string() : text_or_json(*strm);
    if (!output.contains("bandwidth")) {
        log::info("ch {} {} bitrate not found", uid, stname);
        return std::nullopt;
    }
    if (!session) session = steps._new_session();
    const TimingData timing_data =
        steps._check_stream_timing(cycle, *session, ch, stname, pipes, index);
    const bool verdict = steps._validate_pipe_sync(cycle, ch, stname, pipes, output, timing_data);
    Pending p;
    p.result = StreamResult{stname, verdict, timing_data.sequence_ref};
    const StreamValues values(output);
    p.limited = limited_input(uid, stname, output, values);
    p.metrics = metric_commands(uid, stname, values);
    return p;
}

// The writes of a judged stream, input metrics first, given its slots (when it has any).
std::vector<Command> writes_of(Store& broker, Pending& p, const std::optional<std::string>& vin,
                               const std::optional<std::string>& ain) {
    std::vector<Command> writes;
    if (p.limited) writes = limited_input_writes(broker, *p.limited, vin, ain);
    for (auto& c : p.metrics) writes.push_back(std::move(c));
    return writes;
}

// The store work of a run of streams handled off the pool's stream tasks: one round trip
// reads the input slots of its limited-protocol streams, one more sends every stream's
// writes. A stream whose read or write fails gets that failure as its outcome.
void store_pending(Store& broker, const std::vector<Outcome*>& outcomes) {
    const auto each = [&](auto step) {
        for (Outcome* o : outcomes) {
            if (!o->pending || !o->failure.empty()) continue;
            try {
                step(*o->pending);
            } catch (const std::exception& e) {
                o->failure = e.what();
            }
        }
    };
    const auto fail_all = [&](const std::exception& e) {
        for (Outcome* o : outcomes)
            if (o->pending && o->failure.empty()) o->failure = e.what();
    };

    Pipeline reads;
    each([&](Pending& p) {
        if (p.limited) p.slots_at = reads.add({"MGET", p.limited->vin, p.limited->ain});
    });
    std::vector<Reply> slots;
    try {
        slots = reads.send(broker);
    } catch (const std::exception& e) {
        for (Outcome* o : outcomes)
            if (o->pending && o->pending->limited && o->failure.empty()) o->failure = e.what();
    }

    Pipeline writes;
    std::vector<std::string> sent;  // the command names, for the failure texts
    each([&](Pending& p) {
        std::optional<std::string> vin, ain;
        if (p.limited) {
            const Reply& r = slots.at(p.slots_at);
            if (r.type == Reply::Type::Error)
                throw StoreError(Pipeline::failure_text(broker, "MGET", r.str));
            vin = r.elements.at(0).text();
            ain = r.elements.at(1).text();
        }
        p.first = sent.size();
        for (auto& c : writes_of(broker, p, vin, ain)) {
            sent.push_back(c.front());
            writes.add(std::move(c), Pipeline::OnError::Return);
        }
        p.count = sent.size() - p.first;
    });
    std::vector<Reply> written;
    try {
        written = writes.send(broker);
    } catch (const std::exception& e) {
        fail_all(e);
        return;
    }
    each([&](Pending& p) {
        for (std::size_t i = p.first; i < p.first + p.count; ++i) {
            if (written[i].type == Reply::Type::Error)
                throw StoreError(Pipeline::failure_text(broker, sent[i], written[i].str));
        }
    });
}

}  // namespace

// One cycle's output streams in flight: what every stream reads, each stream's outcome in
// list order (a deque, so that outcomes keep their place while runs of streams off the
// target are judged and stored on the pool and the next applications are read), and the
// runs handed to the pool.
struct CheckerSteps::StreamWork {
    StreamWork(std::shared_ptr<const CycleContext> cycle, std::shared_ptr<const json> output_status)
        : cycle(std::move(cycle)), output_status(std::move(output_status)) {}

    std::shared_ptr<const CycleContext> cycle;
    std::shared_ptr<const json> output_status;

    std::deque<Outcome> outcomes;
    std::vector<std::future<void>> runs;
    std::size_t unsent = 0;  // the first outcome not yet handed to a run
    HealthyStreams healthy;
    std::map<std::string, const json*> ch_by_app;
};

HealthyStreams CheckerSteps::_process_output_streams(
    const std::shared_ptr<const CycleContext>& cycle,
    const std::shared_ptr<const json>& output_status,
    const std::vector<std::optional<std::string>>& kvpipes) {
    StreamWork work(cycle, output_status);
    if (!output_status->empty() && !output_status->is_array())
        throw std::invalid_argument("the output status is not a list");

    int index = 0;
    for (const auto& ch : *output_status) {
        const int position = index++;
        if (work.outcomes.size() - work.unsent >= STREAMS_PER_RUN) _start_stream_run(work);
        try {
            const std::optional<std::string> stored =
                static_cast<std::size_t>(position) < kvpipes.size() ? kvpipes[position]
                                                                    : std::nullopt;
            _add_channel_streams(work, ch, position, stored);
        } catch (const std::exception& e) {
            log::error("ch {}: {}", text_or_json(ch.at("app")), e.what());
            log::print_exception(e);
        }
    }
    _start_stream_run(work);
    for (auto& run : work.runs) run.get();

    for (const auto& [uid, results] : _collect_stream_results(work)) {
        if (!_validate_abr_group_sync(*cycle, *work.ch_by_app.at(uid), results))
            work.healthy[uid].clear();
    }
    return std::move(work.healthy);
}

void CheckerSteps::_start_stream_run(StreamWork& work) {
    std::vector<Outcome*> run;
    for (; work.unsent < work.outcomes.size(); ++work.unsent)
        if (work.outcomes[work.unsent].ch) run.push_back(&work.outcomes[work.unsent]);
    if (run.empty()) return;
    work.runs.push_back(executor.submit(
        [this, cycle = work.cycle, output_status = work.output_status, run = std::move(run)] {
            std::unique_ptr<http::Session> unused;  // nothing is measured off the target
            for (Outcome* o : run) {
                try {
                    o->pending =
                        judge(*this, unused, *cycle, *o->ch, *o->output, *o->pipes, o->position);
                } catch (const std::exception& e) {
                    o->failure = e.what();
                }
            }
            try {
                store_pending(*cycle->broker, run);
            } catch (const std::exception& e) {
                for (Outcome* o : run)
                    if (o->pending && o->failure.empty()) o->failure = e.what();
            }
        }));
}

void CheckerSteps::_add_channel_streams(StreamWork& work, const json& ch, int position,
                                        const std::optional<std::string>& stored) {
    if (ch.at("app") == "liven") return;
    auto pipes = _get_channel_pipes(*work.cycle->broker, ch, stored);
    if (!pipes) return;
    const std::string uid = text_or_json(ch.at("app"));
    work.healthy[uid];
    work.ch_by_app[uid] = &ch;
    const json& streams = ch.at("streams");
    if (!streams.is_array()) throw std::invalid_argument("streams of " + uid + " is not a list");
    for (std::size_t k = 0; k < streams.size(); ++k) {
        Outcome& outcome = work.outcomes.emplace_back();
        outcome.uid = uid;
        if (position != work.cycle->target) {
            outcome.ch = &ch;
            outcome.output = &streams[k];
            outcome.pipes = pipes;
            outcome.position = position;
            continue;
        }
        // The task keeps alive everything it reads: the document (and with it the entry
        // and the stream), the pipe list and the cycle's context.
        outcome.task = executor.submit(
            [this, cycle = work.cycle, output_status = work.output_status, position, k, pipes] {
                const json& entry = (*output_status)[static_cast<std::size_t>(position)];
                return _process_single_stream(*cycle, entry, entry["streams"][k], *pipes, position);
            });
    }
}

std::vector<std::pair<std::string, std::vector<StreamResult>>>
CheckerSteps::_collect_stream_results(StreamWork& work) {
    std::vector<std::pair<std::string, std::vector<StreamResult>>> results_by_app;
    std::map<std::string, std::size_t> result_index;
    for (auto& outcome : work.outcomes) {
        std::optional<StreamResult> result;
        try {
            if (outcome.task.valid())
                result = outcome.task.get();
            else if (!outcome.failure.empty())
                throw std::runtime_error(outcome.failure);
            else if (outcome.pending)
                result = std::move(outcome.pending->result);
        } catch (const std::exception& e) {
            log::error("Thread processing {} error: {}", outcome.uid, e.what());
            continue;
        }
        if (!result) continue;
        auto [it, fresh] = result_index.emplace(outcome.uid, results_by_app.size());
        if (fresh) results_by_app.emplace_back(outcome.uid, std::vector<StreamResult>{});
        if (result->healthy) work.healthy[outcome.uid].push_back(result->name);
        results_by_app[it->second].second.push_back(std::move(*result));
    }
    return results_by_app;
}

std::optional<StreamResult> CheckerSteps::_process_single_stream(const CycleContext& cycle,
                                                                 const json& ch, const json& output,
                                                                 const json& pipes, int index) {
    Store& broker = *cycle.broker;
    std::unique_ptr<http::Session> session;
    auto p = judge(*this, session, cycle, ch, output, pipes, index);
    if (!p) return std::nullopt;
    std::optional<std::string> vin, ain;
    if (p->limited) {
        auto slots = broker.mget({p->limited->vin, p->limited->ain});
        vin = slots.at(0);
        ain = slots.at(1);
    }
    // The input and output metric writes go out together, in their order.
    send_together(broker, writes_of(broker, *p, vin, ain));
    return std::move(p->result);
}

std::vector<Command> CheckerSteps::_output_metric_commands(const json& ch,
                                                           const std::string& stname,
                                                           const json& output) {
    const StreamValues values(output);
    return metric_commands(text_or_json(ch.at("app")), stname, values);
}

void CheckerSteps::_store_output_metrics(Store& broker, const json& ch, const std::string& stname,
                                         const json& output) {
    send_together(broker, _output_metric_commands(ch, stname, output));
}

void CheckerSteps::_replicate_limited_protocols(Store& broker, const json& ch,
                                                const std::string& stname, const json& output) {
    const StreamValues values(output);
    const auto in = limited_input(text_or_json(ch.at("app")), stname, output, values);
    if (!in) return;
    auto slots = broker.mget({in->vin, in->ain});
    send_together(broker, limited_input_writes(broker, *in, slots.at(0), slots.at(1)));
}

std::pair<std::string, bool> CheckerSteps::_claim_input_slots(Store& broker, const std::string& vin,
                                                              const std::string& ain,
                                                              const std::string& made_up) {
    // Written only where still missing: a publication that got there first keeps its
    // input ids, and the one in the video slot is the one used.
    auto claimed = send_together(broker, {set_command(vin, made_up, {.nx = true, .get = true}),
                                          set_command(ain, made_up, {.nx = true, .get = true})});
    if (claimed.at(0).is_nil()) return {made_up, true};
    return {claimed[0].str, false};
}

}  // namespace vanta::kel::vex
