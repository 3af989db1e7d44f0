/*
 * Runs a redis-server child process and talks to it over short-lived connections. The constructor
 * and restart() both go through start(), which spawns the child and polls it with PING until it
 * answers. pid_ ties the process methods together: a positive value is the child to signal, and -1
 * means there is none. The key helpers build on cmd(), which takes port and password from
 * settings().
 */
#include "testbed/redis_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vanta/kel/json.hpp>

#include "testbed/eventually.hpp"
#include "testbed/scripted_server.hpp"
#include "testbed/spawn.hpp"

namespace vanta::kel::testbed {

RedisServer::RedisServer(std::optional<std::string> password, int port)
    : password_(std::move(password)), port_(port) {
    // A free port can be taken by another process before the server binds it, so port 0 gets up to
    // five attempts, each with a new port. A port given by the caller is tried once and its error
    // is passed on.
    for (int attempt = 0;; ++attempt) {
        if (port == 0) port_ = free_port();
        try {
            start();
            return;
        } catch (const std::exception&) {
            if (port != 0 || attempt >= 4) throw;
        }
    }
}

RedisServer::~RedisServer() {
    // waitpid() collects the killed child, so it does not stay behind as a zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

StoreSettings RedisServer::settings() const {
    StoreSettings s;
    s.port = port_;
    s.password = password_;
    s.command_timeout = std::chrono::milliseconds(5000);
    return s;
}

void RedisServer::start() {
    // With snapshots and the append-only file off, a restarted server comes up empty. Not
    // daemonizing keeps the server itself as the direct child, which the signals and waitpid() on
    // pid_ depend on.
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--daemonize",
                                     "no",
                                     "--dir",
                                     "/tmp",
                                     "--loglevel",
                                     "warning"};
    if (password_) {
        args.push_back("--requirepass");
        args.push_back(*password_);
    }
    try {
        // The server's log goes to its standard output, which nobody reads. Its standard
        // error goes there too: a server left behind by a test that died must not hold the
        // test runner's output pipe open.
        pid_ = spawn(args, "/dev/null", "/dev/null");
    } catch (const std::exception& e) {
        throw std::runtime_error(
            std::string("cannot start redis-server (is it installed and on PATH?): ") + e.what());
    }

    const bool answered = eventually(
        [&] {
            int status = 0;
            // With WNOHANG the call returns 0 while the child still runs. Once it returns the pid,
            // the child has been collected and the system may reuse the number, so pid_ is cleared
            // before throwing and no later signal can hit a stranger.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("redis-server exited at start on port " +
                                         std::to_string(port_));
            }
            try {
                return cmd({"PING"}).text() == "PONG";
            } catch (const std::exception&) {
                // A refused connection is normal while the server is starting, so it counts as
                // "not yet" and polling goes on.
                return false;
            }
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    if (answered) return;
    throw std::runtime_error("redis-server did not answer on port " + std::to_string(port_));
}

void RedisServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes running() false and turns a second kill(), pause() or resume() into a no-op. port_ is
    // kept for restart().
    pid_ = -1;
}

void RedisServer::restart() {
    kill();
    // The port may linger for a moment after the kill.
    for (int attempt = 0;; ++attempt) {
        // There are at most 21 attempts with 20 pauses of 100 ms between them, about two seconds
        // of waiting besides the time start() itself takes.
        try {
            start();
            return;
        } catch (const std::exception&) {
            if (attempt >= 20) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

void RedisServer::pause() {
    // The stopped process keeps its listening socket, so the kernel may still complete a connect;
    // the client then waits for a reply until its own timeout.
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

Reply RedisServer::cmd(const std::vector<std::string>& argv) const {
    // Shorter limits than settings() hands out, so that a single probe of a silent server does not
    // use up the ten seconds start() allows.
    StoreSettings s = settings();
    s.command_timeout = std::chrono::milliseconds(2000);
    s.connect_timeout = std::chrono::milliseconds(1000);
    Connection c(s);
    return c.command(argv);
}

std::optional<std::string> RedisServer::get(const std::string& key) const {
    return cmd({"GET", key}).text();
}

long long RedisServer::ttl(const std::string& key) const {
    return cmd({"TTL", key}).integer;
}

bool RedisServer::exists(const std::string& key) const {
    return cmd({"EXISTS", key}).integer == 1;
}

void RedisServer::set(const std::string& key, const std::string& value) const {
    cmd({"SET", key, value});
}

std::optional<std::string> RedisServer::health_status(const std::string& uid) const {
    // Only a missing key gives nullopt. For uid "a" the key is "ch:a:status", and a stored
    // document without a "status" field throws.
    auto text = get("ch:" + uid + ":status");
    if (!text) return std::nullopt;
    return parse_json(*text).at("status").get<std::string>();
}

}  // namespace vanta::kel::testbed
