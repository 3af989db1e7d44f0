/*
 * Runs an httplib server on a thread of its own and answers requests from tables that tests may
 * change while it runs. Each request enters serve(), which logs it and copies its answer, handler
 * and hook under mutex_, then does the slow work on those copies. Hanging, delayed and trickled
 * answers wait on released_. stop() sets stopping_ and wakes them, so that the listening thread
 * can finish and be joined.
 */
#include "testbed/scripted_server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vanta::kel::testbed {

// Header names are compared without regard to case. The first match is returned, and a missing
// header gives the same empty string as an empty one.
std::string LoggedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return v;
    }
    return {};
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("free_port: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname() below reads back its choice. The socket is
    // closed before returning, so the port is not reserved and a caller must be ready for its own
    // bind to fail.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("free_port: bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

ScriptedServer::ScriptedServer(int port, std::string host)
    : host_(std::move(host)), server_(std::make_unique<httplib::Server>()) {
    server_->set_keep_alive_max_count(1000);
    server_->set_tcp_nodelay(true);
    server_->set_read_timeout(30, 0);
    server_->set_payload_max_length(64 * 1024 * 1024);
    // Every path goes to the same handler, and serve() does the routing by table lookup. That is
    // why routes can be added or replaced after the server has started.
    for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
        std::string m = method;
        auto handler = [this, m](const httplib::Request& req, httplib::Response& res) {
            serve(req, res, m);
        };
        if (m == "GET") server_->Get(".*", handler);
        if (m == "POST") server_->Post(".*", handler);
        if (m == "DELETE") server_->Delete(".*", handler);
        if (m == "PUT") server_->Put(".*", handler);
    }
    if (port == 0) {
        port_ = server_->bind_to_any_port(host_);
    } else {
        // Both ways of binding report failure as a port that is not positive, which the check
        // below relies on.
        port_ = server_->bind_to_port(host_, port) ? port : -1;
    }
    if (port_ <= 0)
        throw std::runtime_error("stand-in cannot listen on " + host_ + ":" + std::to_string(port));
    // Binding has already happened on the constructing thread, so port_ is final before the new
    // thread starts. The wait below gives up after about 2000 sleeps of 1 ms and does not throw.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket is bound and listening already; wait until the accept loop runs.
    for (int i = 0; i < 2000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer() {
    stop();
}

std::string ScriptedServer::base() const {
    return "http://" + host_ + ":" + std::to_string(port_);
}

void ScriptedServer::script(const std::string& method, const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[method + " " + path] = std::move(answer);
}

void ScriptedServer::handle(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[method + " " + path] = std::move(handler);
}

void ScriptedServer::fallback(Answer answer) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(answer);
}

void ScriptedServer::on_request(std::function<void(const LoggedRequest&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<LoggedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t ScriptedServer::count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : log_) {
        // The log keeps the query, so it is cut off here: "/a?x=1" counts as "/a". Without a '?',
        // find() returns npos and the whole path is kept.
        std::string p = r.path.substr(0, r.path.find('?'));
        if (r.method == method && p == path) ++n;
    }
    return n;
}

void ScriptedServer::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void ScriptedServer::serve(const httplib::Request& req, httplib::Response& res,
                           const std::string& method) {
    LoggedRequest logged;
    logged.method = method;
    // The log holds the raw target, while the lookup key uses req.path, which httplib has decoded
    // and stripped of its query. A request for "/a%20b" is therefore answered by the script for
    // "/a b" but counted under "/a%20b".
    logged.path = req.target.empty() ? req.path : req.target;
    for (const auto& [k, v] : req.headers) logged.headers.emplace(k, v);
    logged.body = req.body;
    std::string key = method + " " + req.path;

    Answer answer;
    Handler handler;
    std::function<void(const LoggedRequest&)> hook;
    {
        // Copying under the lock lets the hook and the handler run without it, so they may call
        // script() or requests() without deadlock. The answer is picked before the hook runs, so a
        // script() call made in the hook takes effect from the next request.
        std::lock_guard lock(mutex_);
        log_.push_back(logged);
        hook = hook_;
        auto h = handlers_.find(key);
        if (h != handlers_.end()) handler = h->second;
        auto a = answers_.find(key);
        answer = a != answers_.end() ? a->second : fallback_;
    }
    if (hook) hook(logged);
    if (handler) answer = handler(logged);

    if (answer.hang || answer.delay.count() > 0) {
        // Waiting releases the mutex, so other requests are served meanwhile. A hanging request
        // leaves the wait only on stop() and ends as 503, while a delay cut short by stop() goes
        // on to its normal answer.
        std::unique_lock lock(mutex_);
        if (answer.hang)
            released_.wait(lock, [this] { return stopping_; });
        else
            released_.wait_for(lock, answer.delay, [this] { return stopping_; });
        if (answer.hang) {
            res.status = 503;
            return;
        }
    }
    res.status = answer.status;
    // 204 and 304 carry no body; sending one would corrupt the next answer on the connection.
    if (answer.status == 204 || answer.status == 304) return;
    if (answer.trickle.count() > 0) {
        // httplib calls the provider again with a growing offset until the whole body is written,
        // so 10 bytes at 50 ms take about 500 ms. The body is captured by value because `answer`
        // is gone by then.
        res.set_content_provider(answer.body.size(), answer.content_type.c_str(),
                                 [this, body = answer.body, every = answer.trickle](
                                     std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (!pause(every)) return false;
                                     return sink.write(body.data() + offset, 1);
                                 });
        return;
    }
    res.set_content(answer.body, answer.content_type.c_str());
}

bool ScriptedServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // wait_for() returns the predicate's value, true when stopping, hence the negation.
    return !released_.wait_for(lock, d, [this] { return stopping_; });
}

void ScriptedServer::stop() {
    {
        std::lock_guard lock(mutex_);
        // Lets a repeated call, such as the destructor's after an explicit stop(), return at once.
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    // Waiting requests must be released before the join, because the listening thread finishes
    // only after httplib's workers have.
    released_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace vanta::kel::testbed
