// Connection to a Redis server: the shared state and event bus of the whole system.
//
// One `Store` object may be used by many threads at once. It keeps a small pool of
// hiredis connections and lends one to each command or transaction in flight; the
// first connection is made on the first command, not when the object is built. An idle
// connection that the server closed meanwhile is replaced before anything is sent on it;
// a command that went out is never sent a second time.
// Commands are always sent in argument-vector form, replies are text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct redisContext;
struct redisReply;

namespace vanta::kel {

// The main store's port (on the loopback address, without password).
inline constexpr int MAIN_STORE_PORT = 6371;

struct StoreSettings {
    std::string host = "127.0.0.1";
    int port = MAIN_STORE_PORT;
    std::optional<std::string> password;  // never logged, never in an error text
    std::chrono::milliseconds connect_timeout{3000};
    // Upper bound for any single reply; a dead or stalled server fails the command instead
    // of hanging the caller.
    std::chrono::milliseconds command_timeout{10000};
    std::size_t max_idle = 8;  // connections kept for reuse
};

// A failed store exchange: unreachable server, refused password, error reply, dropped
// connection or time-out. The text names the command and the server, never a value or a
// password.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One decoded reply.
struct Reply {
    enum class Type { Nil, String, Integer, Array, Status, Error };
    Type type = Type::Nil;
    std::string str;  // String, Status and Error
    long long integer = 0;
    std::vector<Reply> elements;

    bool is_nil() const { return type == Type::Nil; }
    // String or Status as text, Integer as its decimal text, Nil as no value.
    std::optional<std::string> text() const;
    // Integer as is, or a String that holds a whole number.
    long long as_integer() const;
    // The members of an Array reply as text (a Nil member becomes the empty text).
    std::vector<std::string> strings() const;
};

using Command = std::vector<std::string>;

// One hiredis connection with its time-outs. Not thread safe; `Store` lends them out,
// and the subscriber side of `Broker` keeps one of its own.
class Connection {
public:
    explicit Connection(const StoreSettings& settings);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Reply command(const Command& argv);
    // Sends every command, then reads every reply (one round trip): `post`, then `collect`.
    std::vector<Reply> pipeline(const std::vector<Command>& commands);
    // Writes every command out and returns without waiting for a reply.
    void post(const std::vector<Command>& commands);
    // The same for commands already encoded by `encode`.
    void post(const std::string& requests, std::string_view what);
    // The commands in the protocol's request form, one after the other.
    static std::string encode(const std::vector<Command>& commands);
    // Reads the replies to `commands`, posted before and not yet collected, in order.
    std::vector<Reply> collect(const std::vector<Command>& commands);
    // Sends a command without waiting for its reply (subscriptions).
    void send(const Command& argv);
    // Waits for the next reply up to `timeout`; no value when none came in time (the
    // connection stays usable).
    std::optional<Reply> read(std::chrono::milliseconds timeout);
    bool broken() const { return broken_; }
    // For a connection with nothing in flight: whether the server has closed it (a
    // restart, its idle time-out, CLIENT KILL) or sent something nobody asked for. Such a
    // connection must not carry the next command; a connection not yet made is not stale.
    bool stale() const;
    std::string server() const;

private:
    struct FreeContext {
        void operator()(redisContext* ctx) const;
    };

    void connect();
    // Writes out everything queued.
    void flush(std::string_view what);
    // Queues encoded requests for the next write; `what` names them in a failure text.
    void hand_over(const std::string& requests, std::string_view what);
    Reply read_one(std::string_view what);
    [[noreturn]] void fail(const std::string& what, const std::string& why);

    StoreSettings settings_;
    std::unique_ptr<redisContext, FreeContext> ctx_;
    bool broken_ = false;
};

class Store {
public:
    class Exchange;

    explicit Store(StoreSettings settings = {});
    virtual ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const StoreSettings& settings() const { return settings_; }
    std::string server() const;

    // Any command; an error reply raises StoreError.
    Reply command(const Command& argv);
    // Sends the commands together on one connection and returns their replies in order
    // (no MULTI; each command stands alone). Error replies are returned, not raised.
    std::vector<Reply> pipeline(const std::vector<Command>& commands);
    // MULTI, the queued commands, EXEC on one connection: the queued commands' replies in
    // order. An error in any of them raises StoreError.
    std::vector<Reply> transaction(const std::vector<Command>& commands);

    std::optional<std::string> get(const std::string& key);
    void set(const std::string& key, const std::string& value);
    void set(const std::string& key, const std::string& value, long long ex_seconds);
    // SET NX; true when the key was written.
    bool set_nx(const std::string& key, const std::string& value);
    long long del(const std::vector<std::string>& keys);
    long long del(const std::string& key) { return del(std::vector<std::string>{key}); }
    std::vector<std::optional<std::string>> mget(const std::vector<std::string>& keys);
    void mset(const std::vector<std::pair<std::string, std::string>>& pairs);
    long long incr(const std::string& key);
    bool expire(const std::string& key, long long seconds);
    long long ttl(const std::string& key);
    // Server time: whole seconds and microseconds.
    std::pair<long long, long long> time();
    long long sadd(const std::string& key, const std::string& member);
    std::vector<std::string> smembers(const std::string& key);
    std::vector<std::string> zrange(const std::string& key, long long start, long long stop);
    long long publish(const std::string& channel, const std::string& message);

private:
    class Lease;
    // An idle connection that is still open, or a new one; idle connections the server
    // closed meanwhile are dropped here, before anything is sent on them.
    std::unique_ptr<Connection> acquire();
    void release(std::unique_ptr<Connection> conn);

    StoreSettings settings_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

// Commands sent together whose replies are read later, on a connection lent for that
// span: the caller goes on with other work while the server carries the commands out.
// Their replies are those of `Store::pipeline`.
class Store::Exchange {
public:
    // Encodes the commands; nothing is sent yet.
    Exchange(Store& store, std::vector<Command> commands);
    // A connection whose replies were not read is closed, never lent again.
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends the commands and returns at once (none: nothing is sent); a failure raises
    // StoreError.
    void send();
    // Waits for the replies of what `send` sent, in order, and lends the connection back;
    // once. A failure raises StoreError.
    std::vector<Reply> replies();
    // The commands sent, kept as long as the exchange.
    const std::vector<Command>& commands() const { return commands_; }
    Store& store() const { return store_; }

private:
    Store& store_;
    std::vector<Command> commands_;
    std::string requests_;  // until sent
    std::unique_ptr<Connection> conn_;
};

// The oldest Redis the system works with: SET ... NX GET and EXPIRE ... NX came with 7.0.
inline constexpr int MIN_REDIS_MAJOR = 7;

// The "redis_version" field of an INFO answer ("7.0.15"); none when it has none.
std::optional<std::string> redis_version(std::string_view info);
// Whether a version text is 7.0 or newer; false for an older one and for a text that is
// no version.
bool redis_version_supported(std::string_view version);
// Logs one ERROR naming the server and its version when the INFO answer `info` reports a
// version older than 7.0; nothing for a newer one or an answer without a version.
void report_redis_version(const std::string& server, std::string_view info);
// Asks the server (INFO server, on a connection of its own) and reports its version as
// above. A server that cannot be asked now is left to the commands that follow: nothing
// is raised.
void check_redis_version(const StoreSettings& settings);

// The main store: 127.0.0.1:6371 without password.
std::shared_ptr<Store> build_broker();

}  // namespace vanta::kel
