// The supervisor's event loop: one event at a time from the main store's bus.
//
// Debug events toggle the log level, endpoint notices raise error events for the
// endpoint's live channels, channel notices publish a channel through the client that its
// packetizer names, and error events move a failing channel to its next input group.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vanta/kel/broker.hpp>
#include <vanta/kel/endpoint_client.hpp>
#include <vanta/kel/http.hpp>
#include <vanta/kel/json.hpp>
#include <vanta/kel/maes/constants.hpp>
#include <vector>

namespace vanta::kel::maes {

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds d);

struct LoopSettings {
    qim::BrokerSettings broker;  // the main store
    std::string core_host = CORE_API_HOST;
    int core_port = CORE_API_PORT;
    http::Timeouts core_timeouts{CORE_API_CONNECT_TIMEOUT, CORE_API_READ_TIMEOUT};
    std::size_t core_max_body = http::DEFAULT_MAX_BODY;
    std::chrono::milliseconds broker_pause = BROKER_ERROR_PAUSE;
    Sleeper sleep = real_sleep;
};

// A publishing client and its endpoint name: a channel whose packetizer value begins with
// the name is published through the client, and the notices on the name's endpoint notice
// channel are answered.
struct NamedClient {
    std::string name;
    EndpointClient* client = nullptr;
};
// The publishing clients, in the order in which they are tried for a channel, told to
// defer and flush, and removed from; the loop subscribes to their notices last one first.
// The loop does not own them.
using EndpointClients = std::vector<NamedClient>;

// The part of an event channel's name after its last colon: the uid or endpoint name.
std::string name_after_last_colon(const std::string& channel);

class EventLoop {
public:
    EventLoop(LoopSettings settings, EndpointClients clients);

    // The outer loop: a new broker per pass, its subscriptions, the events one at a time;
    // "broker error" and a pause on a failure of the bus. Runs until `stop` answers true
    // (for ever without one).
    void run(const std::function<bool()>& stop = {});

    // One event under the per-event guard ("event error").
    void guarded_dispatch(const qim::Event& event, qim::Broker& broker);
    // The events that have arrived (the one that `listen` hands out) and every event that
    // waits on the subscription behind them, until none waits (see WaitingEvents for their
    // order). The publications of the events that waited together take effect together:
    // one rules-file write and one reload for them, made once the last of them is handled,
    // or, for the client that an error event's switch went through, at once after it. A
    // lone event is published at once.
    void handle_waiting(const std::vector<qim::Event>& arrived, qim::Broker& broker);
    // One event, failures reach the caller.
    void dispatch(const qim::Event& event, qim::Broker& broker);

    // The event channels of `run`, in the order of subscription.
    std::vector<std::string> subscription_patterns() const;

    // The client chosen for the most recent channel event (none before the first).
    EndpointClient* epc() const { return epc_; }
    http::Session& session() { return session_; }

private:
    void toggle_log_level();
    void answer_endpoint_notice(const std::string& channel, qim::Broker& broker);
    void handle_channel_event(const qim::Event& event, qim::Broker& broker);
    void publish_notice(json& ch, qim::Broker& broker);
    // An error event, in the steps below: reads the channel's switching state in one round
    // trip, then goes on only while each step says so.
    void failover(json& ch, const std::string& ch_uid, bool is_pull_based, qim::Broker& broker);
    // True when the channel's error counter has reached its switching sensitivity (always
    // for a sensitivity of 1 or no counter yet).
    static bool errors_reach_sensitivity(const json& ch, const std::string& uid,
                                         const Reply& counter);
    // Saturates the error counter; takes the switching lock unless another switch holds it.
    bool take_switching_lock(const std::string& uid, const Reply& lock, bool is_pull_based,
                             qim::Broker& broker);
    // Moves the channel to the group after the one `stored` names, or to no input when
    // there is none, and publishes it.
    void switch_group(json& ch, const std::string& uid, const Reply& stored, bool is_pull_based,
                      qim::Broker& broker);
    void remove_everywhere(const std::string& ch_uid);
    void defer_publications();
    // Every client's held publications, or only those of `only`.
    void flush_publications(EndpointClient* only = nullptr);
    EndpointClient& client_for(const json& ch, const std::string& ch_uid);

    // A GET of the core API whose answer must be 200 with a JSON value of `kind`.
    json core_document(const std::string& path, json::value_t kind, const char* what);

    LoopSettings settings_;
    EndpointClients clients_;
    http::Session session_;
    EndpointClient* epc_ = nullptr;
};

}  // namespace vanta::kel::maes
