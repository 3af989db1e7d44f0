// A real HTTP server on the loopback address whose answers are scripted per route, with
// a log of every request. The stand-ins for the media server, the core API and the
// endpoint adapters are built on it; they are test tools, not part of the product.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vanta::kel::testbed {

// One scripted answer.
struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // before answering
    bool hang = false;                   // accept the request and never answer (until stop)
    // Above zero: the status and headers at once, then the body one byte per interval.
    std::chrono::milliseconds trickle{0};
};

struct LoggedRequest {
    std::string method;
    std::string path;  // as sent, percent-encoding kept
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string header(const std::string& name) const;
};

class ScriptedServer {
public:
    // port 0 picks a free port.
    explicit ScriptedServer(int port = 0, std::string host = "127.0.0.1");
    virtual ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    std::string base() const;

    // Scripts the answer of METHOD PATH (exact path, query ignored); a later call replaces it.
    void script(const std::string& method, const std::string& path, Answer answer);
    // A handler computed per request (for answers that depend on state); takes precedence.
    using Handler = std::function<Answer(const LoggedRequest&)>;
    void handle(const std::string& method, const std::string& path, Handler handler);
    // Answer for any unscripted route (404 with an empty JSON object by default).
    void fallback(Answer answer);
    // Called for every request before it is answered (snapshots, counters).
    void on_request(std::function<void(const LoggedRequest&)> hook);

    std::vector<LoggedRequest> requests() const;
    std::size_t count(const std::string& method, const std::string& path) const;
    void clear_log();

    // Stops listening; hanging requests are released. Called by the destructor.
    void stop();

private:
    void serve(const httplib::Request& req, httplib::Response& res, const std::string& method);
    // Waits `d` unless the server stops meanwhile; false when it stops.
    bool pause(std::chrono::milliseconds d);

    std::string host_;
    int port_ = 0;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::map<std::string, Answer> answers_;
    std::map<std::string, Handler> handlers_;
    Answer fallback_{404, "{}"};
    std::function<void(const LoggedRequest&)> hook_;
    std::vector<LoggedRequest> log_;
};

// A port on the loopback address that nothing listens on at the moment of the call.
int free_port();

}  // namespace vanta::kel::testbed
