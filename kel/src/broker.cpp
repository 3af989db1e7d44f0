#include <utility>
#include <vanta/kel/broker.hpp>
#include <vanta/kel/json.hpp>

namespace vanta::kel::qim {

namespace {

using Clock = std::chrono::steady_clock;

std::string element_text(const Reply& reply, std::size_t i) {
    if (i >= reply.elements.size()) return {};
    return reply.elements[i].text().value_or(std::string());
}

}  // namespace

std::string Event::describe() const {
    json j = json::object();
    j["type"] = type;
    j["pattern"] = pattern;
    j["channel"] = channel;
    j["data"] = data;
    return dump_line(j);
}

Broker::Broker(BrokerSettings settings)
    : Store(settings.store), broker_settings_(std::move(settings)) {}

Broker::~Broker() = default;

Connection& Broker::subscriber() {
    if (!sub_) {
        // The subscriber's own replies (confirmations, PONG) must come within the PING
        // time-out; a silent server past that is a dead subscription.
        StoreSettings s = broker_settings_.store;
        s.command_timeout = broker_settings_.ping_timeout;
        sub_ = std::make_unique<Connection>(s);
    }
    return *sub_;
}

void Broker::psubscribe(const std::string& pattern) {
    // The first reply after the command is either its confirmation or a message of an
    // earlier pattern; either way it is handed out by `listen` in its order.
    pending_.push_back(subscriber().command({"PSUBSCRIBE", pattern}));
}

bool Broker::to_event(const Reply& reply, Event& out) {
    if (reply.type == Reply::Type::Error)
        throw StoreError("redis subscription failed: " + reply.str);
    if (reply.type != Reply::Type::Array || reply.elements.empty())
        throw StoreError("redis subscription sent an unexpected reply");
    out = Event{};
    out.type = element_text(reply, 0);
    if (out.type == "pong") return false;
    if (out.type == "pmessage") {
        out.pattern = element_text(reply, 1);
        out.channel = element_text(reply, 2);
        out.data = element_text(reply, 3);
    } else if (out.type == "message") {
        out.channel = element_text(reply, 1);
        out.data = element_text(reply, 2);
    } else {
        // psubscribe, punsubscribe, ...: the pattern and the number of subscriptions.
        out.pattern = element_text(reply, 1);
        out.channel = out.pattern;
        out.data = element_text(reply, 2);
    }
    return true;
}

void Broker::listen(const Handler& on_event, const std::function<bool()>& stop,
                    const std::function<void()>& on_idle) {
    Connection& sub = subscriber();
    auto last_heard = Clock::now();
    auto stopped = [&] { return stop && stop(); };
    Event event;
    while (!stopped()) {
        if (failure_) std::rethrow_exception(failure_);
        if (!pending_.empty()) {
            Reply r = std::move(pending_.front());
            pending_.pop_front();
            if (to_event(r, event)) on_event(event);
            continue;
        }
        auto idle = Clock::now() - last_heard;
        auto wait = broker_settings_.idle_ping -
                    std::chrono::duration_cast<std::chrono::milliseconds>(idle);
        if (wait.count() <= 0) {
            // Silence for too long: ask the server. `command` waits for the next reply up
            // to the PING time-out and fails when none comes; a message that arrives
            // before the PONG is kept in order, and the PONG follows later.
            pending_.push_back(sub.command({"PING"}));
            last_heard = Clock::now();
            continue;
        }
        auto reply = sub.read(std::min(wait, broker_settings_.poll_slice));
        if (!reply) {
            if (on_idle) on_idle();
            continue;
        }
        last_heard = Clock::now();
        if (to_event(*reply, event)) on_event(event);
    }
}

std::vector<Event> Broker::waiting(std::size_t most) {
    std::vector<Event> out;
    Event event;
    while (out.size() < most && !failure_) {
        try {
            std::optional<Reply> reply;
            if (!pending_.empty()) {
                reply = std::move(pending_.front());
                pending_.pop_front();
            } else {
                reply = subscriber().read(std::chrono::milliseconds(0));
            }
            if (!reply) break;
            if (to_event(*reply, event)) out.push_back(event);
        } catch (const std::exception&) {
            // What was read before the failure is still handed out and handled.
            failure_ = std::current_exception();
        }
    }
    return out;
}

void Broker::set(const std::string& key, long long value) {
    Store::set(key, std::to_string(value));
}

void Broker::set(const std::string& key, long long value, long long ex_seconds) {
    Store::set(key, std::to_string(value), ex_seconds);
}

void Broker::delete_(const std::string& key) {
    del(key);
}

}  // namespace vanta::kel::qim
