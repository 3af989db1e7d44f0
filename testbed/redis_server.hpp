// A real redis-server for tests and benchmarks, on a free loopback port (or a given one),
// without persistence, optionally with a password. A missing redis-server binary is a
// failure, never a skip.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vanta/kel/store.hpp>

namespace vanta::kel::testbed {

class RedisServer {
public:
    explicit RedisServer(std::optional<std::string> password = std::nullopt, int port = 0);
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    int port() const { return port_; }
    const std::optional<std::string>& password() const { return password_; }
    StoreSettings settings() const;

    // Kill -9 the server (a dead store) and start it again on the same port.
    void kill();
    void restart();
    // SIGSTOP / SIGCONT: a server that accepts nothing and answers nothing.
    void pause();
    void resume();
    bool running() const { return pid_ > 0; }

    // redis-cli-free access for assertions: a fresh connection per call.
    Reply cmd(const std::vector<std::string>& argv) const;
    // Readers and writers of single keys for assertions and set-ups, on top of cmd().
    std::optional<std::string> get(const std::string& key) const;  // no value: nullopt
    long long ttl(const std::string& key) const;                   // -2 absent, -1 no expiry
    bool exists(const std::string& key) const;
    void set(const std::string& key, const std::string& value) const;
    // The "status" field of the health status stored at ch:<uid>:status (the uid taken as
    // is, refused ones too); nullopt where there is none.
    std::optional<std::string> health_status(const std::string& uid) const;

private:
    void start();

    std::optional<std::string> password_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vanta::kel::testbed
