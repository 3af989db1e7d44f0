// The event loop's connection to the main store and its event bus.
//
// A `Broker` is a `Store` (every command of the main store, pooled and thread safe) with
// one more connection of its own for the pattern subscriptions. The subscriber connection
// is watched: when it stays silent, a PING goes out on it, and a connection that does not
// answer (a half-open socket, a stopped server) is reported as a failure instead of
// waiting for ever.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vanta/kel/store.hpp>
#include <vector>

namespace vanta::kel::qim {

struct BrokerSettings {
    StoreSettings store;  // the main store by default
    // Silence on the subscriber connection after which a PING is sent on it.
    std::chrono::milliseconds idle_ping{10000};
    // How long the PING may stay unanswered before the subscription counts as dead.
    std::chrono::milliseconds ping_timeout{10000};
    // Slice of one wait, so that a stop request is seen promptly.
    std::chrono::milliseconds poll_slice{250};
};

// One message of the subscription: a confirmation ("psubscribe") or a published event
// ("pmessage").
struct Event {
    std::string type;     // "psubscribe", "pmessage", ...
    std::string pattern;  // the pattern that matched (the subscribed pattern for a confirmation)
    std::string channel;  // the event channel; the pattern itself for a confirmation
    std::string data;     // the message; the subscription count for a confirmation
    // {"type": ..., "pattern": ..., "channel": ..., "data": ...} for the log.
    std::string describe() const;
};

class Broker : public Store {
public:
    explicit Broker(BrokerSettings settings = {});
    ~Broker() override;

    const BrokerSettings& broker_settings() const { return broker_settings_; }

    // Subscribes one pattern ("*" stands for any text). The confirmation is handed out by
    // `listen` in its turn.
    void psubscribe(const std::string& pattern);

    // Hands every message of the subscription to `on_event`, in the order the server sent
    // them, until `stop` answers true (checked between messages and at least every
    // `poll_slice`); `on_idle` is called after every `poll_slice` in which nothing came.
    // Any failure of the subscriber connection, a dead one included, is raised as
    // StoreError (one that `waiting` met, once the handler in hand has returned); a
    // failure of `on_event` or `on_idle` passes through unchanged.
    using Handler = std::function<void(const Event&)>;
    void listen(const Handler& on_event, const std::function<bool()>& stop = {},
                const std::function<void()>& on_idle = {});

    // The messages that have already arrived on the subscription, in order, without waiting
    // for more (at most `most` of them). For a handler of `listen` that wants to see what
    // waits behind the message in hand. It never fails: when the subscriber connection
    // fails, the messages read before are handed out, later calls find none, and the
    // failure is raised by `listen` once the handler returns.
    std::vector<Event> waiting(std::size_t most = 1000000);

    // The event bus and the keys of the main store.
    using Store::get;
    using Store::publish;
    using Store::sadd;
    using Store::set;
    void set(const std::string& key, long long value);
    void set(const std::string& key, long long value, long long ex_seconds);
    // Removes one key; a missing key is no failure.
    void delete_(const std::string& key);

private:
    Connection& subscriber();
    // Turns one reply of the subscriber connection into an event; false for a PONG.
    static bool to_event(const Reply& reply, Event& out);

    BrokerSettings broker_settings_;
    std::unique_ptr<Connection> sub_;
    std::deque<Reply> pending_;   // replies read while subscribing, not yet handed out
    std::exception_ptr failure_;  // met by `waiting`, raised by `listen`
};

}  // namespace vanta::kel::qim
