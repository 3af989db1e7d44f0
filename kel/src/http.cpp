#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vanta/kel/http.hpp>

namespace vanta::kel::http {

json Response::json_body(std::string_view source) const {
    return parse_json(body, source);
}

namespace {

using Clock = std::chrono::steady_clock;

// httplib::Client::stop in a frame of its own, the one place that calls it. The library
// locks the client's mutex where the thread sanitizer does not see it and unlocks it where
// it does, which the sanitizer takes for an unlock of a mutex that was never locked:
// scripts/tsan.supp names this frame, and only this one, for that report.
[[gnu::noipa]] void stop_watched_client(httplib::Client* client) {
    client->stop();
}

// httplib bounds each wait on a socket, not a whole exchange: a peer that sends a byte now
// and then would hold a request for ever. The watchdog's thread shuts down the socket of
// a request that runs past its deadline, which ends the request with a failure at once.
class Watchdog {
public:
    static Watchdog& instance() {
        // Never destroyed: requests may still run while the program exits.
        static Watchdog* dog = new Watchdog;
        return *dog;
    }

    std::uint64_t watch(httplib::Client& client, Clock::time_point deadline) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_++;
        entries_.emplace(id, Entry{&client, deadline, false});
        changed_.notify_all();
        return id;
    }

    // Ends the watch; true when the deadline had passed. Once it returns, the watchdog no
    // longer touches the client.
    bool unwatch(std::uint64_t id) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ != id; });
        auto it = entries_.find(id);
        const bool fired = it->second.fired;
        entries_.erase(it);
        return fired;
    }

private:
    struct Entry {
        httplib::Client* client;
        Clock::time_point when;
        bool fired;
    };

    Watchdog() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            auto first = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (first == entries_.end() || it->second.when < first->second.when) first = it;
            if (first == entries_.end()) {
                changed_.wait(lock);
                continue;
            }
            // A copy: the entry may go while this thread waits.
            const Clock::time_point when = first->second.when;
            if (Clock::now() < when) {
                changed_.wait_until(lock, when);
                continue;
            }
            // Again a little later, should the request not have reached its socket yet.
            first->second.fired = true;
            first->second.when = Clock::now() + std::chrono::milliseconds(100);
            stopping_ = first->first;
            httplib::Client* client = first->second.client;
            lock.unlock();
            stop_watched_client(client);
            lock.lock();
            stopping_ = 0;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_ = 1;
    std::uint64_t stopping_ = 0;  // the entry whose client is being stopped
};

std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return std::to_string(ms.count()) + " ms";
}

std::optional<std::size_t> declared_length(const httplib::Response& res) {
    if (!res.has_header("Content-Length")) return std::nullopt;
    const std::string text = res.get_header_value("Content-Length");
    std::size_t length = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return length;
}

}  // namespace

Session::Session(std::string host, int port, Headers default_headers, Timeouts timeouts,
                 std::size_t max_body)
    : host_(std::move(host)),
      port_(port),
      headers_(std::move(default_headers)),
      timeouts_(timeouts),
      max_body_(max_body) {}

Session::~Session() = default;

std::string Session::base() const {
    return "http://" + host_ + ":" + std::to_string(port_);
}

std::unique_ptr<httplib::Client> Session::acquire(const Timeouts& t) {
    std::unique_ptr<httplib::Client> client;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            client = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    // httplib itself replaces a kept connection that the peer closed or wrote to while it
    // was idle, before anything is sent on it.
    if (!client) {
        client = std::make_unique<httplib::Client>(host_, port_);
        httplib::Headers h;
        for (const auto& [k, v] : headers_) h.emplace(k, v);
        client->set_default_headers(h);
        client->set_keep_alive(true);
        // Small requests on loopback: without this, Nagle and delayed ACKs add ~40 ms each.
        client->set_tcp_nodelay(true);
    }
    const auto connect = std::min(t.connect, t.read);
    auto secs = [](std::chrono::milliseconds ms) { return static_cast<time_t>(ms.count() / 1000); };
    auto usecs = [](std::chrono::milliseconds ms) {
        return static_cast<time_t>((ms.count() % 1000) * 1000);
    };
    client->set_connection_timeout(secs(connect), usecs(connect));
    client->set_read_timeout(secs(t.read), usecs(t.read));
    client->set_write_timeout(secs(t.read), usecs(t.read));
    return client;
}

void Session::release(std::unique_ptr<httplib::Client> client) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < 8) idle_.push_back(std::move(client));
}

Response Session::request(const char* method, const std::string& path, const std::string* body,
                          const std::string& content_type, std::optional<Timeouts> t) {
    const Timeouts limits = t.value_or(timeouts_);
    const auto deadline = Clock::now() + limits.read;
    auto client = acquire(limits);

    Response out;
    bool over_cap = false;
    httplib::Request req;
    req.method = method;
    req.path = path;
    if (body) {
        req.body = *body;
        if (!content_type.empty()) req.headers.emplace("Content-Type", content_type);
    }
    req.response_handler = [&](const httplib::Response& res) {
        auto length = declared_length(res);
        over_cap = length && *length > max_body_;  // nothing of such a body is read
        // A body of declared size is taken into one piece of that size rather than regrown
        // as it comes in: an adapter's metrics are megabytes, and each regrowth holds the
        // old copy beside the new one.
        if (length && !over_cap) out.body.reserve(*length);
        return !over_cap;
    };
    req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
        over_cap = n > max_body_ - out.body.size();
        if (over_cap) return false;
        out.body.append(data, n);
        return true;
    };

    auto& dog = Watchdog::instance();
    const auto watch = dog.watch(*client, deadline);
    httplib::Result res = client->send(req);
    const bool expired = dog.unwatch(watch);

    const std::string exchange = std::string(method) + " " + base() + path;
    // The connection is not reused after a failure.
    if (!res && over_cap)
        throw HttpError(exchange + " failed: the answer's body is over the cap of " +
                        std::to_string(max_body_) + " bytes");
    if (!res && expired)
        throw HttpError(exchange + " failed: no whole answer within the deadline of " +
                        seconds_text(limits.read));
    if (!res) throw HttpError(exchange + " failed: " + httplib::to_string(res.error()));
    out.status = res->status;
    for (const auto& [k, v] : res->headers) out.headers.emplace(k, v);
    if (!expired) release(std::move(client));
    return out;
}

Response Session::get(const std::string& path, std::optional<Timeouts> t) {
    return request("GET", path, nullptr, {}, t);
}

Response Session::post(const std::string& path, const std::string& body,
                       const std::string& content_type, std::optional<Timeouts> t) {
    return request("POST", path, &body, content_type, t);
}

Response Session::del(const std::string& path, std::optional<Timeouts> t) {
    return request("DELETE", path, nullptr, {}, t);
}

std::string encode_segment(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    auto encode_all = [&](const std::string& s) {
        std::string out;
        for (unsigned char c : s) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
        return out;
    };
    if (text == "." || text == "..") return encode_all(text);
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

}  // namespace vanta::kel::http
