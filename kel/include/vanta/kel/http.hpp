// HTTP/1.1 client sessions on the loopback services (media server, core API, endpoint
// adapters).
//
// A `Session` has default headers, a connection time-out, a deadline for each whole
// exchange and a cap on the size of an answer's body. It is safe to use from several
// threads at once: each request in flight has a connection of its own (idle ones are kept
// for reuse), so two requests never share a socket. An idle connection that the peer
// closed meanwhile is replaced before a request is sent on it; a request that was sent is
// never sent again.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vanta/kel/json.hpp>
#include <vector>

namespace httplib {
class Client;
}

namespace vanta::kel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// No answer: refused or failed connection, a time-out, a broken transfer, a body over the
// cap.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Response {
    int status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;
    // The body parsed as JSON; throws on a body that is not JSON, naming `source` (the
    // peer and what it answered).
    json json_body(std::string_view source) const;
};

struct Timeouts {
    // The longest wait for the connection.
    std::chrono::milliseconds connect{3000};
    // The deadline of the whole exchange: connecting, sending the request, and receiving
    // the status line, the headers and the whole body. No single wait lasts longer either.
    std::chrono::milliseconds read{10000};
};

// The largest body an answer may have unless a session is given another cap: well above
// what a host of 10 000 channels gets from any peer (see the README).
inline constexpr std::size_t DEFAULT_MAX_BODY = 64u * 1024 * 1024;

class Session {
public:
    // A body longer than `max_body` bytes is not read: the request fails.
    Session(std::string host, int port, Headers default_headers = {}, Timeouts timeouts = {},
            std::size_t max_body = DEFAULT_MAX_BODY);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // "http://host:port"
    std::string base() const;
    const std::string& host() const { return host_; }
    int port() const { return port_; }

    // Each takes the session's time-outs unless the call gives its own.
    Response get(const std::string& path, std::optional<Timeouts> t = std::nullopt);
    Response post(const std::string& path, const std::string& body,
                  const std::string& content_type = "application/json",
                  std::optional<Timeouts> t = std::nullopt);
    Response del(const std::string& path, std::optional<Timeouts> t = std::nullopt);

private:
    Response request(const char* method, const std::string& path, const std::string* body,
                     const std::string& content_type, std::optional<Timeouts> t);
    std::unique_ptr<httplib::Client> acquire(const Timeouts& t);
    void release(std::unique_ptr<httplib::Client> client);

    std::string host_;
    int port_;
    Headers headers_;
    Timeouts timeouts_;
    std::size_t max_body_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<httplib::Client>> idle_;
};

// Percent-encodes text as one path segment: letters, digits, "-", "_", "." and "~" stay,
// every other byte becomes %XX, so "/", "?", "#", ".." and blanks cannot change the path.
// A segment that is exactly "." or ".." is encoded whole.
std::string encode_segment(const std::string& text);

}  // namespace vanta::kel::http
