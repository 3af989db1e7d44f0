// The supervisor's event loop: one event at a time from the main store's bus.
//
// Debug events toggle the log level, endpoint notices raise error events for the
// endpoint's live channels, channel notices publish a channel through the client that its
// packetizer names, and error events move a failing channel to its next input group.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vanta/kel/broker.hpp>
#include <vanta/kel/endpoint_client.hpp>
#include <vanta/kel/http.hpp>
#include <vanta/kel/json.hpp>
#include <vanta/kel/maes/constants.hpp>
#include <vanta/kel/maes/event_kind.hpp>
#include <vanta/kel/pool.hpp>
#include <vector>

namespace vanta::kel::maes {

class WaitingEvents;

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds d);

struct LoopSettings {
    qim::BrokerSettings broker;  // the main store
    std::string core_host = CORE_API_HOST;
    int core_port = CORE_API_PORT;
    http::Timeouts core_timeouts{CORE_API_CONNECT_TIMEOUT, CORE_API_READ_TIMEOUT};
    std::size_t core_max_body = http::DEFAULT_MAX_BODY;
    std::chrono::milliseconds broker_pause = BROKER_ERROR_PAUSE;
    std::chrono::milliseconds pending_retry = PENDING_RETRY_PAUSE;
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

// The event channels that a loop with clients of the endpoints `names` (in the clients'
// order) subscribes to, in the order of subscription: the debug toggle, the notice of every
// endpoint (the last client's first), then the channel events.
std::vector<std::string> subscription_patterns(const std::vector<std::string>& names);

class EventLoop {
public:
    EventLoop(LoopSettings settings, EndpointClients clients);

    // The outer loop: a new broker per pass, its subscriptions, `resume`, the events one
    // at a time; "broker error" and a pause on a failure of the bus. Between events, the
    // changes a failed write left unwritten are tried again every `pending_retry`. Runs
    // until `stop` answers true (for ever without one).
    void run(const std::function<bool()>& stop = {});
    // Once subscribed, what no loop may have handled: every refresh marker is dropped (a
    // request that came while nothing listened, or to a loop that died, is asked again by
    // the checker's next cycle), and the channels of events that were read but whose
    // effects were not all written (`keys::UNSETTLED_CHANNELS`) are handled again, each as
    // a notice.
    void resume(qim::Broker& broker);

    // One event under the per-event guard ("event error"); the client a channel event went
    // through (none for other events, or when it failed before one was chosen).
    EndpointClient* guarded_dispatch(const qim::Event& event, qim::Broker& broker);
    // The events that have arrived (the one that `listen` hands out) and every event that
    // waits on the subscription behind them, until none waits (see WaitingEvents for their
    // order). The publications of the events that waited together take effect together:
    // one rules-file write and one reload for them, made once the last of them is handled,
    // or, for the client that an error event's switch went through, at once after it. A
    // lone event is published at once. The uids of the channel events read are in
    // `keys::UNSETTLED_CHANNELS` from the moment they are read until their effects are
    // written, so that a loop that dies in between leaves them for `resume`.
    void handle_waiting(const std::vector<qim::Event>& arrived, qim::Broker& broker);
    // Flushes the clients that hold changes a failed write left unwritten, at most once per
    // `pending_retry`.
    void retry_pending(qim::Broker& broker);
    // One event, failures reach the caller. The client a channel event goes through is
    // written to `through` as soon as it is chosen.
    void dispatch(const qim::Event& event, qim::Broker& broker, EndpointClient** through = nullptr);

    // The event channels of `run`, in the order of subscription.
    std::vector<std::string> subscription_patterns() const;

    http::Session& session() { return session_; }

private:
    // A core-API document asked for on one of the loop's side sessions; waited for when it
    // goes, so that its session is free again.
    class Aside {
    public:
        Aside() = default;
        explicit Aside(std::future<json> pending) : pending_(std::move(pending)) {}
        Aside(Aside&&) = default;
        Aside& operator=(Aside&& other) {
            if (pending_.valid()) pending_.wait();
            pending_ = std::move(other.pending_);
            return *this;
        }
        ~Aside();
        // The document, or the failure of its request.
        json get();

    private:
        std::future<json> pending_;
    };
    static constexpr std::size_t ASIDE_SESSIONS = 2;
    Aside fetch_aside(std::size_t side, std::string path, json::value_t kind, const char* what);

    void toggle_log_level();
    void answer_endpoint_notice(const std::string& channel, const std::string& name,
                                qim::Broker& broker);
    void handle_channel_event(const qim::Event& event, const Classified& c, qim::Broker& broker,
                              EndpointClient** through);
    // `inputs`: the channel's input streams, asked for already.
    void publish_notice(json& ch, EndpointClient& epc, Aside& inputs, qim::Broker& broker);
    // An error event, in the steps below: reads the channel's switching state in one round
    // trip, then goes on only while each step says so.
    void failover(json& ch, const std::string& ch_uid, bool is_pull_based, EndpointClient& epc,
                  qim::Broker& broker);
    // True when the channel's error counter has reached its switching sensitivity (always
    // for a sensitivity of 1 or no counter yet).
    static bool errors_reach_sensitivity(const json& ch, const std::string& uid,
                                         const Reply& counter);
    // Saturates the error counter; takes the switching lock (for `lock_seconds`) unless
    // another switch holds it.
    bool take_switching_lock(const std::string& uid, const Reply& lock, bool is_pull_based,
                             int lock_seconds, qim::Broker& broker);
    // Moves the channel to the group after the one `stored` names, or to no input when
    // there is none, and publishes it.
    void switch_group(json& ch, const std::string& uid, const Reply& stored, bool is_pull_based,
                      EndpointClient& epc, qim::Broker& broker);
    void remove_everywhere(const std::string& ch_uid);
    // Adds the uids of the channel events among `events` to the unsettled set.
    void note_unsettled(const std::vector<qim::Event>& events, qim::Broker& broker);
    // Once no client holds anything unwritten: takes the channels handled since out of the
    // unsettled set, but for those of which another event still waits.
    void settle(const WaitingEvents& waiting, qim::Broker& broker);
    bool any_pending() const;
    void defer_publications();
    // Every client's held publications, or only those of `only`.
    void flush_publications(EndpointClient* only = nullptr);
    EndpointClient& client_for(const json& ch, const std::string& ch_uid);

    // A GET of the core API whose answer must be 200 with a JSON value of `kind`.
    json core_document(const std::string& path, json::value_t kind, const char* what);
    json core_document(http::Session& session, const std::string& path, json::value_t kind,
                       const char* what);

    LoopSettings settings_;
    EndpointClients clients_;
    http::Session session_;
    std::vector<std::unique_ptr<http::Session>> aside_sessions_;  // one per document at once
    WorkerPool fetchers_;
    std::vector<std::string> handled_;  // uids of channel events handled, not yet settled
    std::chrono::steady_clock::time_point next_retry_{};
};

}  // namespace vanta::kel::maes
