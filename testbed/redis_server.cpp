#include "testbed/redis_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "testbed/scripted_server.hpp"

extern char** environ;

namespace vanta::kel::testbed {

RedisServer::RedisServer(std::optional<std::string> password, int port)
    : password_(std::move(password)), port_(port) {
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
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "redis-server", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        throw std::runtime_error("cannot start redis-server (is it installed and on PATH?): " +
                                 std::string(strerror(rc)));
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("redis-server exited at start on port " +
                                     std::to_string(port_));
        }
        try {
            Reply r = cmd({"PING"});
            if (r.text() == "PONG") return;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("redis-server did not answer on port " + std::to_string(port_));
}

void RedisServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void RedisServer::restart() {
    kill();
    // The port may linger for a moment after the kill.
    for (int attempt = 0;; ++attempt) {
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
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

Reply RedisServer::cmd(const std::vector<std::string>& argv) const {
    StoreSettings s = settings();
    s.command_timeout = std::chrono::milliseconds(2000);
    s.connect_timeout = std::chrono::milliseconds(1000);
    Connection c(s);
    return c.command(argv);
}

}  // namespace vanta::kel::testbed
