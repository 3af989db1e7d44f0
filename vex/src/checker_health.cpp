// The health verdict of every ABR group, and the idle-input check of pull-based channels.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vanta/kel/keys.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/packetizer/health_status.hpp>
#include <vanta/kel/pipeline.hpp>
#include <vanta/kel/value_text.hpp>
#include <vanta/kel/vex/probe.hpp>

#include "checker_steps.hpp"

namespace vanta::kel::vex {
namespace {

// Tells the waiting side which task has just finished, so results are taken in the order
// of completion.
class Completions {
public:
    // Called once by each pool task, from any worker thread. The lock is dropped before the
    // notify, so a woken waiter does not run straight into a mutex that is still held.
    void done(std::size_t task) {
        {
            std::lock_guard lock(mutex_);
            finished_.push_back(task);
        }
        ready_.notify_one();
    }
    // Blocks until a task number is queued and hands out each number once. The predicate covers
    // both spurious wakeups and a `done` that came before the wait began, so no completion is
    // lost.
    std::size_t next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !finished_.empty(); });
        const std::size_t task = finished_.front();
        finished_.pop_front();
        return task;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::size_t> finished_;
};

// The name is compared as a JSON string, so a slot entry stored as the number 5 does not match
// "5". A slot of another type, null included, throws; callers test for a missing slot first.
bool listed(const json& slots, const std::string& name, const char* what) {
    if (!slots.is_array()) throw std::invalid_argument(std::string(what) + " is not a list");
    return std::find(slots.begin(), slots.end(), json(name)) != slots.end();
}

// Empty text is refused explicitly, because `all_of` over nothing is true.
bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reports whose reads share one round trip and whose writes share another.
constexpr std::size_t REPORTS_PER_RUN = 256;

// Health reports [first, end) sent together: their reads in one round trip, their writes in
// another.
// A report that fails is logged and goes no further; the others go on.
void send_reports(Store& broker, std::vector<packetizer::HealthReport>& reports, std::size_t first,
                  std::size_t end) {
    // Indexed from the start of the run: report 300 of the run [256, 512) has flag 44.
    std::vector<bool> failed(end - first, false);
    // Runs one step over the reports that are still good. An exception marks only its own report,
    // which every later step then skips.
    const auto each = [&](auto step) {
        for (std::size_t i = first; i < end; ++i) {
            if (failed[i - first]) continue;
            try {
                step(reports[i]);
            } catch (const std::exception& e) {
                log::error("Health evaluation thread failed: {}", e.what());
                failed[i - first] = true;
            }
        }
    };
    const auto exchange = [&](Pipeline& p) {
        try {
            return p.send(broker);
        } catch (const std::exception& e) {
            // A failed round trip concerns the whole run. The bare `throw` raises the exception
            // being handled here once more for each report, so `each` logs it and marks them all
            // failed; the empty reply list returned afterwards is then read by no report.
            each([&](packetizer::HealthReport&) { throw; });
            return std::vector<Reply>{};
        }
    };
    Pipeline reads;
    for (std::size_t i = first; i < end; ++i) reports[i].queue_reads(reads);
    const auto read = exchange(reads);
    Pipeline writes;
    // The writes are queued only now because each report works them out from the replies to its
    // reads.
    each([&](packetizer::HealthReport& r) { r.queue_writes(broker, read, writes); });
    const auto written = exchange(writes);
    each([&](packetizer::HealthReport& r) { r.finish(broker, written); });
}

}  // namespace

void CheckerSteps::_evaluate_health_status(
    const std::shared_ptr<const CycleContext>& cycle,
    const std::shared_ptr<const json>& output_config,
    const std::shared_ptr<const HealthyStreams>& output_streams) {
    Store& broker = *cycle->broker;
    // Without the settings nothing is judged in this cycle. This is also the case when the fetch
    // failed, as its replacement document is an empty object.
    if (!output_config->is_object() || !output_config->contains("RtmpSettings")) return;
    const json& abr_list = output_config->at("RtmpSettings").at("abr");
    // JSON null counts as empty too, but it is left out of this test and so ends in the exception
    // below instead of the notice.
    if (abr_list.empty() && (abr_list.is_array() || abr_list.is_object() || abr_list.is_string())) {
        log::debug("none channels configured");
        broker.publish(VEX_ENDPOINT_NOTICE, "1");
        pause(NO_ABR_GROUP_PAUSE);
        return;
    }
    if (!abr_list.is_array()) throw std::invalid_argument("abr of RtmpSettings is not a list");

    // A pull-based channel may have to probe its inputs: its group is a pool task of its
    // own. The verdicts of the others come from the healthy-stream map alone, and their
    // reports share two round trips.
    auto completions = std::make_shared<Completions>();
    std::vector<std::future<void>> tasks;
    std::vector<packetizer::HealthReport> reports;
    for (std::size_t i = 0; i < abr_list.size(); ++i) {
        // Guarded per group: an entry without `app`, or with malformed streams, is logged and
        // costs only its own verdict.
        try {
            const json& abr = abr_list[i];
            if (!cycle->pull_based(text_or_json(abr.at("app")))) {
                auto [uid, status] = _abr_verdict(*cycle, abr, *output_streams);
                reports.emplace_back(std::move(uid), std::move(status));
                continue;
            }
        } catch (const std::exception& e) {
            log::error("Health evaluation thread failed: {}", e.what());
            continue;
        }
        // The position in `tasks`, which differs from `i` once a group was handled without a task.
        // If only groups 1 and 3 are pull-based, their tasks are 0 and 1.
        const std::size_t task = tasks.size();
        tasks.push_back(
            executor.submit([this, i, task, completions, cycle, output_config, output_streams] {
                // Signals from a destructor so that a task that throws is announced as well;
                // otherwise the loop below would wait forever for its number.
                struct Signal {
                    Completions& c;
                    std::size_t i;
                    ~Signal() { c.done(i); }
                } signal{*completions, task};
                const json& abr = output_config->at("RtmpSettings").at("abr").at(i);
                _evaluate_abr_status(*cycle, abr, *output_streams);
            }));
    }
    // Runs of reports go out from the pool side by side.
    std::vector<std::future<void>> runs;
    // The ranges do not overlap, so no two runs touch the same report: 600 reports give [0, 256),
    // [256, 512) and [512, 600).
    for (std::size_t first = 0; first < reports.size(); first += REPORTS_PER_RUN) {
        const std::size_t end = std::min(reports.size(), first + REPORTS_PER_RUN);
        runs.push_back(executor.submit(
            [cycle, &reports, first, end] { send_reports(*cycle->broker, reports, first, end); }));
    }
    for (auto& run : runs) run.get();
    for (std::size_t waited = 0; waited < tasks.size(); ++waited) {
        const std::size_t i = completions->next();
        try {
            // The signal is sent just before the future becomes ready, so `get` may still wait
            // briefly. It also brings out the task's exception.
            tasks[i].get();
        } catch (const std::exception& e) {
            log::error("Health evaluation thread failed: {}", e.what());
        }
    }
}

void CheckerSteps::_evaluate_abr_status(const CycleContext& cycle, const json& abr,
                                        const HealthyStreams& output_streams) {
    // Computes and writes the status of a single group in one go. Exceptions are not caught here;
    // in a pool task they surface through its future.
    const auto [uid, status] = _abr_verdict(cycle, abr, output_streams);
    packetizer::HealthStatus::update_status(uid, status, *cycle.broker);
}

// Only reaches the verdict and leaves storing it to the caller, which lets reports be batched.
std::pair<std::string, std::string> CheckerSteps::_abr_verdict(
    const CycleContext& cycle, const json& abr, const HealthyStreams& output_streams) {
    const std::string uid = text_or_json(abr.at("app"));
    const bool pull_based = cycle.pull_based(uid);
    std::vector<std::string> healthy;
    std::vector<std::string> unhealthy;
    const json& members = abr.at("streams");
    if (!members.is_array())
        throw std::invalid_argument("streams of the ABR group " + uid + " is not a list");
    for (const auto& member : members) {
        const std::string pipe = text_or_json(member.at("stream"));
        // Looked up under the member's own `app`, which may differ from the group's uid.
        const auto* found = output_streams.find(text_or_json(member.at("app")));
        bool ok = found && std::find(found->begin(), found->end(), pipe) != found->end();
        // An idle pull-based channel has no healthy output to show, so its inputs decide. The
        // group's uid is used here, not the member's.
        if (!ok && pull_based) ok = _verify_input_stream_health(uid, pipe, *cycle.broker);
        if (ok) {
            log::debug("ch {} {} healthy", uid, pipe);
            healthy.push_back(pipe);
        } else {
            log::debug("ch {}, stream {} unhealthy", uid, pipe);
            unhealthy.push_back(pipe);
        }
    }
    // With p1 healthy and p2 not, a forgiving channel is healthy and any other is unhealthy. A
    // group without members comes out the other way round: unhealthy when forgiving, healthy
    // otherwise.
    bool verdict;
    if (cycle.forgiving(uid)) {
        verdict = !healthy.empty();
        if (verdict && !unhealthy.empty())
            log::info("ch {} is healthy but streams {} are unhealthy", uid,
                      fmt::join(unhealthy, " "));
    } else {
        verdict = unhealthy.empty();
    }
    return {uid, verdict ? packetizer::STATUS_HEALTHY : packetizer::STATUS_UNHEALTHY};
}

bool CheckerSteps::_verify_input_stream_health(const std::string& channel,
                                               const std::string& stream_name, Store& broker) {
    log::debug("ch {} is idle, checking input {} health", channel, stream_name);
    bool health = false;
    const auto group = broker.get(keys::group(channel));
    log::debug("group {}", group ? *group : std::string("None"));
    if (!group || !all_digits(*group)) return false;

    const auto members = broker.zrange(keys::group_streams(channel, *group), 0, -1);
    if (log::enabled(log::Level::Debug)) log::debug("streams " + dump_line(json(members)));
    for (const auto& text : members) {
        json record;
        // Text that does not parse skips one record, whereas a parsed record that is not an object
        // ends the whole check with an exception.
        try {
            record = parse_json(text);
        } catch (const std::exception& e) {
            log::warning("Error on reading stream from channel {}: {}", channel, e.what());
            continue;
        }
        if (log::enabled(log::Level::Debug)) log::debug("st: " + dump_line(record));
        if (!record.is_object())
            throw std::invalid_argument("a group stream record is not an object");
        if (!truthy(record.value("active", json(false))) || !truthy(record.value("uri", json(""))))
            continue;
        auto vslot = record.find("vslot");
        auto aslot = record.find("aslot");
        // The input matters only if its video or audio slot list names this stream.
        const bool feeds = (vslot != record.end() && listed(*vslot, stream_name, "vslot")) ||
                           (aslot != record.end() && listed(*aslot, stream_name, "aslot"));
        if (!feeds) continue;

        const std::string url = text_or_json(record.at("uri"));
        const std::string key = keys::input_field(text_or_json(record.at("id")), "bitrate");
        // Both commands go together, yet the key can still expire between them, hence the check
        // for a missing value after a sufficient TTL.
        auto cached = send_together(broker, {{"TTL", key}, {"GET", key}});
        if (cached.at(0).as_integer() > FRESH_BITRATE_MIN_TTL) {
            const auto value = cached.at(1).text();
            if (!value) throw std::runtime_error(key + " expired while it was read");
            const auto number = parse_whole(*value);
            if (!number) throw std::invalid_argument(key + " does not hold a whole number");
            // Zero counts as healthy. A negative cached value does not settle the matter: the
            // input is probed again below.
            if (*number >= 0) return true;
        }
        const long long bitrate = get_bitrate_from_input(url, settings_.ffprobe);
        // Stored under the key the cycle's bit rate update also writes, negative results included,
        // so later checks can use it while it is fresh.
        broker.set(key, std::to_string(bitrate), PROBED_BITRATE_TTL);
        log::debug("bitrate {}", bitrate);
        // No return here: the remaining records are still gone through, and a later failed probe
        // does not undo this success.
        if (bitrate >= 0) health = true;
    }
    return health;
}

}  // namespace vanta::kel::vex
