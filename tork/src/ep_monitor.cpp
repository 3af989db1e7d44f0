#include <stdexcept>
#include <string_view>
#include <utility>
#include <vanta/kel/keys.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/packetizer/health_status.hpp>
#include <vanta/kel/tork/ep_client.hpp>
#include <vanta/kel/tork/ep_monitor.hpp>
#include <vanta/kel/tork/metric_text.hpp>
#include <vanta/kel/tork/tork.hpp>
#include <vanta/kel/tork/verdict.hpp>
#include <vector>

namespace vanta::kel::tork {

namespace {

constexpr int FROM_PIPE = -1;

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

// A channel's writes, queued in the order they are made and sent together in one round
// trip (each command stays a command of its own: no transaction). Each command remembers
// whether it belongs to an input stream (its index) or to a pipe, so that a write the
// store refuses takes the failure path of its level.
class EPMonitor::Batch {
public:
    void set(std::string key, std::string value, int origin) {
        add({"SET", std::move(key), std::move(value)}, origin);
    }
    void set_ex(std::string key, std::string value, long long ex, int origin) {
        add({"SET", std::move(key), std::move(value), "EX", std::to_string(ex)}, origin);
    }
    void del(std::string key, int origin) { add({"DEL", std::move(key)}, origin); }
    bool empty() const { return commands_.empty(); }

    // A refused write of an input stream is logged at that stream's level (once per
    // stream); the first refused write of a pipe raises StoreError.
    void flush(Store& broker) {
        std::vector<Command> commands = std::move(commands_);
        std::vector<int> origins = std::move(origins_);
        commands_.clear();
        origins_.clear();
        const std::vector<Reply> replies = broker.pipeline(commands);
        std::string pipe_failure;
        int logged_stream = FROM_PIPE;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            if (replies[i].type != Reply::Type::Error) continue;
            const std::string what =
                commands[i][0] + " " + commands[i][1] + " refused: " + replies[i].str;
            if (origins[i] == FROM_PIPE) {
                if (pipe_failure.empty()) pipe_failure = what;
            } else if (origins[i] != logged_stream) {
                logged_stream = origins[i];
                log::error("error parsing incoming stream: {}", what);
            }
        }
        if (!pipe_failure.empty()) throw StoreError(pipe_failure);
    }

private:
    void add(Command c, int origin) {
        commands_.push_back(std::move(c));
        origins_.push_back(origin);
    }
    std::vector<Command> commands_;
    std::vector<int> origins_;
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

void EPMonitor::cycle() {
    try {
        const json metrics = epc.metrics();
        const json& channels = list_at(metrics, "channels");
        if (channels.empty()) {
            log::debug("none channels configured");
            broker().publish(keys::endpoint_notice_channel(epc.name), ENDPOINT_NOTICE_MESSAGE);
            _pause(IDLE_PAUSE);
        }
        for (const json& ch : channels) _process_channel(ch);
    } catch (const std::exception& e) {
        log::info("No {} channels configured or {} is down", epc.name, epc.name);
        log::info(std::string_view(e.what()));
        _pause(IDLE_PAUSE);
    }
    _pause(CYCLE_PAUSE);
}

void EPMonitor::_process_channel(const json& ch) {
    Batch batch;
    try {
        _channel_pass(ch, batch);
    } catch (const std::exception& e) {
        // The writes made before the failure stay, as they would one by one.
        std::string unsent;
        if (!batch.empty()) {
            try {
                batch.flush(broker());
            } catch (const std::exception& f) {
                unsent = f.what();
            }
        }
        const std::string uid = log_text(ch.at("uid"));  // without uid: the cycle's failure
        log::error("ch {}: {}", uid, e.what());
        log::print_exception(e);
        if (!unsent.empty()) log::error("ch {}: {}", uid, unsent);
    }
}

void EPMonitor::_channel_pass(const json& ch, Batch& batch) {
    if (!truthy(ch.at("live"))) return;
    const std::string uid = key_part(ch.at("uid"), "uid");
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

    batch.flush(broker());
    packetizer::HealthStatus::update_status(uid, verdict.health_status(), broker());
}

void EPMonitor::_mirror_input(const json& stream, int index, Batch& batch) {
    const std::string prefix = keys::input_prefix(key_part(stream.at("id"), "id"));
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
    verdict.reference(pipe);
    const std::string prefix = keys::pipe_prefix(uid, key_part(pipe.at("name"), "name"));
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
