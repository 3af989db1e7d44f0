#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vanta/kel/keys.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/memory.hpp>
#include <vanta/kel/packetizer/health_status.hpp>
#include <vanta/kel/pipeline.hpp>
#include <vanta/kel/tork/ep_client.hpp>
#include <vanta/kel/tork/ep_monitor.hpp>
#include <vanta/kel/tork/metric_text.hpp>
#include <vanta/kel/tork/tork.hpp>
#include <vanta/kel/tork/verdict.hpp>
#include <vanta/kel/value_text.hpp>
#include <vector>

namespace vanta::kel::tork {

namespace {

constexpr int FROM_PIPE = -1;
// Channels whose writes and health reports share their round trips. Two runs are in hand
// at once (one with the store, one being queued), each holding its commands, their encoded
// requests and their replies: some 6 MB a run of 500 channels, for each monitor through its
// whole pass. Runs of 200 hold less than half that at no cost a pass over 10 000 channels
// shows (bench_monitor_pass, bench_server_soak).
constexpr std::size_t CHANNELS_PER_BATCH = 200;

struct InputMetric {
    const char* field;
    bool expires;
};
// In the order they are written.
constexpr InputMetric INPUT_METRICS[] = {
    {"protocol", false}, {"bitrate", true}, {"vbitrate", true},
    {"abitrate", true},  {"vcodec", true},  {"acodec", true},
};
constexpr const char* OUTPUT_METRICS[] = {"bitrate", "acodec", "vcodec", "vfps", "vresolution"};

const json& list_at(const json& object, const char* field) {
    const json& value = object.at(field);
    if (!value.is_array()) throw std::invalid_argument(std::string(field) + " is not a list");
    return value;
}

}  // namespace

// The writes of a run of channels, queued in the order they are made, and each channel's
// health report after its writes. Two round trips serve the whole run: the writes with the
// reports' reads, then the reports' writes. Each command stays a command of its own (no
// transaction around the writes), and each remembers whether it belongs to an input stream
// (its index) or to a pipe, so that a write the store refuses takes the failure path of its
// level in its own channel only.
//
// The first round trip is prepared, posted, then completed: in between, the monitor queues
// and prepares the next run while the store carries this one out. Nothing of the next run
// reaches the store before this run is complete, so the store sees the same commands in
// the same order as when each run is sent and completed at once.
class EPMonitor::Batch {
public:
    // Starts the next channel's writes.
    void channel() {
        channels_.emplace_back();
        channels_.back().first = commands_.size();
    }
    void set(std::string key, std::string value, int origin) {
        add({"SET", std::move(key), std::move(value)}, origin);
    }
    void set_ex(std::string key, std::string value, long long ex, int origin) {
        add(set_command(std::move(key), std::move(value), {.ex = ex}), origin);
    }
    void del(std::string key, int origin) { add({"DEL", std::move(key)}, origin); }
    // The channel's pass is complete: its health report follows its writes.
    void report(const std::string& uid, std::string status) {
        channels_.back().uid = uid;
        channels_.back().report.emplace(uid, std::move(status));
    }
    // The channel's pass failed: the writes made before the failure are sent all the same,
    // and a failure to send them is logged under `uid` (when the channel has one).
    void abandon(std::optional<std::string> uid) {
        channels_.back().abandoned = true;
        if (uid) channels_.back().uid = std::move(*uid);
    }
    std::size_t channels() const { return channels_.size(); }

    // Sends everything queued and empties the batch. Every failure is logged under its
    // channel; none leaves.
    void flush(EPMonitor& monitor) {
        prepare(monitor);
        post();
        complete();
    }

    // Makes the first round trip of the writes and the reports' reads, ready to go. A
    // failure waits for `complete`.
    void prepare(EPMonitor& monitor) {
        if (channels_.empty()) return;
        try {
            store_ = &monitor.broker();
            for (auto& c : commands_) first_.add(std::move(c), Pipeline::OnError::Return);
            commands_.clear();
            for (auto& ch : channels_)
                if (ch.report) ch.report->queue_reads(first_);
            first_.prepare(*store_);
        } catch (const std::exception& e) {
            exchange_failure_ = e.what();
        }
    }

    // Sends what `prepare` made without waiting for the replies. A failure waits for
    // `complete`.
    void post() {
        if (channels_.empty() || !exchange_failure_.empty()) return;
        try {
            first_.post(*store_);
        } catch (const std::exception& e) {
            exchange_failure_ = e.what();
        }
    }

    // Takes the replies of what `post` sent, logs every failure under its channel, sends
    // the reports' writes and empties the batch. No failure leaves.
    void complete() {
        std::vector<int> origins = std::move(origins_);
        std::vector<Channel> channels = std::move(channels_);
        std::string exchange_failure = std::move(exchange_failure_);
        Store* store = store_;
        commands_.clear();
        origins_.clear();
        channels_.clear();
        exchange_failure_.clear();
        store_ = nullptr;
        if (channels.empty()) return;

        std::vector<Reply> replies;
        if (exchange_failure.empty()) {
            try {
                replies = first_.receive();
            } catch (const std::exception& e) {
                exchange_failure = e.what();
            }
        }

        Pipeline second;
        for (std::size_t n = 0; n < channels.size(); ++n) {
            Channel& ch = channels[n];
            const std::size_t end =
                n + 1 < channels.size() ? channels[n + 1].first : origins.size();
            // A channel that sends nothing cannot fail to send it.
            std::string pipe_failure = ch.first == end && !ch.report ? "" : exchange_failure;
            int logged_stream = FROM_PIPE;
            for (std::size_t i = ch.first; exchange_failure.empty() && i < end; ++i) {
                if (replies[i].type != Reply::Type::Error) continue;
                const Command& c = first_.sent(i);
                const std::string what = c[0] + " " + c[1] + " refused: " + replies[i].str;
                if (origins[i] == FROM_PIPE) {
                    if (pipe_failure.empty()) pipe_failure = what;
                } else if (origins[i] != logged_stream) {
                    logged_stream = origins[i];
                    log::error("error parsing incoming stream: {}", what);
                }
            }
            if (ch.abandoned) {
                if (!pipe_failure.empty() && ch.uid) log::error("ch {}: {}", *ch.uid, pipe_failure);
                ch.report.reset();
            } else if (!pipe_failure.empty()) {
                fail(ch, StoreError(pipe_failure));
            } else if (ch.report) {
                guarded(ch, [&] { ch.report->queue_writes(*store, replies, second); });
            }
        }
        if (!exchange_failure.empty()) return;

        std::vector<Reply> written;
        try {
            written = second.send(*store);
        } catch (const StoreError& e) {
            for (auto& ch : channels)
                if (ch.report) fail(ch, e);
            return;
        }
        for (auto& ch : channels)
            if (ch.report) guarded(ch, [&] { ch.report->finish(*store, written); });
    }

private:
    struct Channel {
        std::size_t first = 0;  // its first command
        std::optional<std::string> uid;
        std::optional<packetizer::HealthReport> report;
        bool abandoned = false;
    };

    void add(Command c, int origin) {
        commands_.push_back(std::move(c));
        origins_.push_back(origin);
    }
    // A channel whose report failed gets no further.
    static void fail(Channel& ch, const std::exception& e) {
        log::error("ch {}: {}", ch.uid.value_or(std::string()), e.what());
        log::print_exception(e);
        ch.report.reset();
    }
    template <typename Step>
    static void guarded(Channel& ch, Step step) {
        try {
            step();
        } catch (const std::exception& e) {
            fail(ch, e);
        }
    }

    std::vector<Command> commands_;
    std::vector<int> origins_;
    std::vector<Channel> channels_;
    // From `prepare` to `complete`:
    Pipeline first_;
    Store* store_ = nullptr;
    std::string exchange_failure_;
};

EPMonitor::EPMonitor(EPClient& epc_, bool verbose, MonitorSettings settings)
    : epc(epc_), settings_(std::move(settings)) {
    if (verbose) log::set_level(log::Level::Debug);
    log::info("monitor preparing");
}

EPMonitor::~EPMonitor() {
    join();
}

void EPMonitor::start() {
    if (thread_.joinable()) throw std::logic_error("monitor of " + epc.name + " already started");
    thread_ = std::thread([this] { run(); });
}

void EPMonitor::join() {
    if (thread_.joinable()) thread_.join();
}

Store& EPMonitor::broker() {
    if (!broker_) {
        broker_ = settings_.broker_factory ? settings_.broker_factory(settings_.store)
                                           : build_broker(settings_.store);
        if (!broker_)
            throw std::runtime_error("no store connection for the monitor of " + epc.name);
    }
    return *broker_;
}

void EPMonitor::_pause(std::chrono::seconds d) {
    if (settings_.sleeper)
        settings_.sleeper(d);
    else
        std::this_thread::sleep_for(d);
}

bool EPMonitor::_more() {
    if (settings_.max_cycles != 0 && passes_ >= settings_.max_cycles) return false;
    ++passes_;
    return true;
}

void EPMonitor::run() {
    while (_more()) {
        try {
            if (!broker_) {
                log::info("monitor starting");
                broker();
            }
            cycle();
        } catch (const std::exception& e) {
            // Only a failure to start, or one inside the cycle's own handler, gets here:
            // the thread must go on, so it waits as after a failed cycle.
            log::error("monitor of {}: {}", epc.name, e.what());
            _pause(IDLE_PAUSE);
            _pause(CYCLE_PAUSE);
        }
    }
}

// The passes of one cycle's channels: one run is queued while the one before is with the
// store.
class EPMonitor::Runs {
public:
    explicit Runs(EPMonitor& m) : m_(m) {}

    void add(const json& ch) {
        m_._queue_channel(ch, *queued_);
        if (queued_->channels() < CHANNELS_PER_BATCH) return;
        queued_->prepare(m_);
        sent_->complete();
        queued_->post();
        std::swap(queued_, sent_);
    }

    // `adds` makes the adds; the channels before one that fails are recorded all the same.
    template <typename Adds>
    void pass(Adds&& adds) {
        try {
            adds();
        } catch (const std::exception&) {
            finish();
            throw;
        }
        finish();
    }

private:
    void finish() {
        sent_->complete();
        queued_->flush(m_);
    }

    EPMonitor& m_;
    Batch runs_[2];
    Batch* queued_ = &runs_[0];
    Batch* sent_ = &runs_[1];
};

void EPMonitor::cycle() {
    bool failed = false;
    try {
        // The adapter's document is read a channel at a time where it can be: the list of
        // thousands of channels is never held whole beside its text.
        const std::string text = epc.metrics_text();
        const std::string source = epc.metrics_source();
        if (auto length = list_member_length(text, source, "channels")) {
            if (*length == 0) none_configured();
            Runs runs(*this);
            runs.pass([&] {
                each_list_element(text, source, "channels", [&](json&& ch) { runs.add(ch); });
            });
        } else {
            // Not an object with one channel list: read whole, and failing as such.
            const json metrics = parse_json(text, source);
            const json& channels = list_at(metrics, "channels");
            if (channels.empty()) none_configured();
            _process_channels(channels);
        }
    } catch (const std::exception& e) {
        log::info("No {} channels configured or {} is down", epc.name, epc.name);
        log::info(std::string_view(e.what()));
        failed = true;
    }
    // The document and the pass's writes are freed by now: their pages go back before the
    // pause rather than stay with malloc through it.
    return_free_memory();
    if (failed) _pause(IDLE_PAUSE);
    _pause(CYCLE_PAUSE);
}

void EPMonitor::none_configured() {
    log::debug("none channels configured");
    broker().publish(keys::endpoint_notice_channel(epc.name), ENDPOINT_NOTICE_MESSAGE);
    _pause(IDLE_PAUSE);
}

void EPMonitor::_process_channels(const json& channels) {
    Runs runs(*this);
    runs.pass([&] {
        for (const json& ch : channels) runs.add(ch);
    });
}

void EPMonitor::_process_channel(const json& ch) {
    Batch batch;
    try {
        _queue_channel(ch, batch);
    } catch (const std::exception&) {
        batch.flush(*this);
        throw;
    }
    batch.flush(*this);
}

void EPMonitor::_queue_channel(const json& ch, Batch& batch) {
    batch.channel();
    try {
        _channel_pass(ch, batch);
    } catch (const std::exception& e) {
        // The writes made before the failure stay, as they would one by one.
        std::string uid;
        try {
            uid = text_or_json(ch.at("uid"));  // without uid: the cycle's failure
        } catch (const std::exception&) {
            batch.abandon(std::nullopt);
            throw;
        }
        log::error("ch {}: {}", uid, e.what());
        log::print_exception(e);
        batch.abandon(uid);
    }
}

void EPMonitor::_channel_pass(const json& ch, Batch& batch) {
    if (!truthy(ch.at("live"))) return;
    const std::string uid = key_part(ch.at("uid"), "uid");
    if (!keys::accept_uid(uid, "the " + epc.name + " adapter's metrics")) return;
    log::debug(uid);

    const json& inputs = list_at(ch, "in");
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        try {
            _mirror_input(inputs[i], static_cast<int>(i), batch);
        } catch (const std::exception& e) {
            log::error("error parsing incoming stream: {}", e.what());
        }
    }

    ChannelVerdict verdict(uid);
    for (const json& pipe : list_at(ch, "pipes")) _mirror_pipe(uid, pipe, verdict, batch);

    batch.report(uid, verdict.health_status());
}

void EPMonitor::_mirror_input(const json& stream, int index, Batch& batch) {
    const std::string id = key_part(stream.at("id"), "id");
    if (!keys::accept_key_part("input id", id, "the " + epc.name + " adapter's metrics")) return;
    const std::string prefix = keys::input_prefix(id);
    for (const auto& m : INPUT_METRICS) {
        std::string value = metric_text(stream.at(m.field), m.field);
        if (m.expires)
            batch.set_ex(prefix + m.field, std::move(value), METRIC_TTL, index);
        else
            batch.set(prefix + m.field, std::move(value), index);
    }
}

void EPMonitor::_mirror_pipe(const std::string& uid, const json& pipe, ChannelVerdict& verdict,
                             Batch& batch) {
    const std::string name = key_part(pipe.at("name"), "name");
    if (!keys::accept_key_part("pipe name", name, "the " + epc.name + " adapter's metrics")) return;
    verdict.reference(pipe);
    const std::string prefix = keys::pipe_prefix(uid, name);
    for (const auto& [field, slot] : {std::pair{"vinput", "vin"}, std::pair{"ainput", "ain"}}) {
        const json& input = pipe.at(field);
        if (input.is_null())
            batch.del(prefix + slot, FROM_PIPE);
        else
            batch.set(prefix + slot, metric_text(input, field), FROM_PIPE);
    }
    verdict.evaluate(pipe);
    const json& out = pipe.at("out");
    for (const char* field : OUTPUT_METRICS)
        batch.set_ex(prefix + field, metric_text(out.at(field), field), METRIC_TTL, FROM_PIPE);
}

}  // namespace vanta::kel::tork
