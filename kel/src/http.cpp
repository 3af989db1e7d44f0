#include <httplib.h>

#include <vanta/kel/http.hpp>

namespace vanta::kel::http {

json Response::json_body(std::string_view source) const {
    return parse_json(body, source);
}

Session::Session(std::string host, int port, Headers default_headers, Timeouts timeouts)
    : host_(std::move(host)),
      port_(port),
      headers_(std::move(default_headers)),
      timeouts_(timeouts) {}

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
    if (!client) {
        client = std::make_unique<httplib::Client>(host_, port_);
        httplib::Headers h;
        for (const auto& [k, v] : headers_) h.emplace(k, v);
        client->set_default_headers(h);
        client->set_keep_alive(true);
        // Small requests on loopback: without this, Nagle and delayed ACKs add ~40 ms each.
        client->set_tcp_nodelay(true);
    }
    auto secs = [](std::chrono::milliseconds ms) { return static_cast<time_t>(ms.count() / 1000); };
    auto usecs = [](std::chrono::milliseconds ms) {
        return static_cast<time_t>((ms.count() % 1000) * 1000);
    };
    client->set_connection_timeout(secs(t.connect), usecs(t.connect));
    client->set_read_timeout(secs(t.read), usecs(t.read));
    client->set_write_timeout(secs(t.read), usecs(t.read));
    return client;
}

void Session::release(std::unique_ptr<httplib::Client> client) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < 8) idle_.push_back(std::move(client));
}

template <typename Fn>
Response Session::request(const char* method, const std::string& path, std::optional<Timeouts> t,
                          Fn&& fn) {
    auto client = acquire(t.value_or(timeouts_));
    httplib::Result res = fn(*client);
    if (!res) {
        // The connection is not reused after a failure.
        throw HttpError(std::string(method) + " " + base() + path +
                        " failed: " + httplib::to_string(res.error()));
    }
    Response out;
    out.status = res->status;
    out.body = std::move(res->body);
    for (const auto& [k, v] : res->headers) out.headers.emplace(k, v);
    release(std::move(client));
    return out;
}

Response Session::get(const std::string& path, std::optional<Timeouts> t) {
    return request("GET", path, t, [&](httplib::Client& c) { return c.Get(path); });
}

Response Session::post(const std::string& path, const std::string& body,
                       const std::string& content_type, std::optional<Timeouts> t) {
    return request("POST", path, t,
                   [&](httplib::Client& c) { return c.Post(path, body, content_type); });
}

Response Session::del(const std::string& path, std::optional<Timeouts> t) {
    return request("DELETE", path, t, [&](httplib::Client& c) { return c.Delete(path); });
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
