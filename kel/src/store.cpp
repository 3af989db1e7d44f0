/*
 * Talks to Redis through hiredis: encodes commands, sends them, turns the answers into Reply
 * values and keeps idle connections for reuse. A Connection opens itself on first use, and a
 * failure on it marks it broken for good and throws StoreError. Store lends connections from a
 * pool guarded by a mutex, while an Exchange holds one from its send until its replies are read.
 * Error replies come back as data from Connection::command and from pipelines; Store::command and
 * Store::transaction turn them into exceptions. The typed methods of Store build a command and
 * decode its reply.
 */
#include <hiredis/hiredis.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vanta/kel/fd.hpp>
#include <vanta/kel/json.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/pipeline.hpp>
#include <vanta/kel/store.hpp>

namespace vanta::kel {

namespace {

timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    // The microseconds must stay below one million, so only the rest goes here: 1500 ms gives 1 s
    // and 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

// Copies the whole reply tree, calling itself for array elements, so the hiredis reply can be
// freed afterwards. Strings are copied by length and may hold zero bytes. Types without a case of
// their own become Nil.
Reply convert(const redisReply* r) {
    Reply out;
    if (r == nullptr) return out;
    switch (r->type) {
        case REDIS_REPLY_STRING:
            out.type = Reply::Type::String;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            out.type = Reply::Type::Status;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ERROR:
            out.type = Reply::Type::Error;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.type = Reply::Type::Integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.type = Reply::Type::Array;
            out.elements.reserve(r->elements);
            for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
            break;
        default:
            out.type = Reply::Type::Nil;
    }
    return out;
}

struct FreeReply {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Decodes a reply that hiredis handed over and frees it, whatever the decoding does.
Reply take_reply(void* raw) {
    std::unique_ptr<redisReply, FreeReply> owned(static_cast<redisReply*>(raw));
    return convert(owned.get());
}

// Waits up to `timeout_ms` for the socket to be readable (or closed, or failed): the
// poll result, EINTR retried.
int wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return retry_on_eintr([&] { return ::poll(&p, 1, timeout_ms); });
}

// The name of a command for error texts: its first word only, never a key or a value.
std::string_view command_word(const Command& argv) {
    // The view points into argv, so it is good only as long as the command lives.
    return argv.empty() ? std::string_view("(empty)") : std::string_view(argv.front());
}

std::string command_name(const Command& argv) {
    return std::string(command_word(argv));
}

void append_decimal(std::string& out, std::size_t n) {
    // The largest 64-bit number has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

// Appends one command in the protocol's request form: an array of bulk strings.
void append_request(std::string& out, const Command& argv) {
    // GET with key k becomes *2, $3, GET, $1, k, each followed by CR LF. Since every word carries
    // its length in bytes, a value may itself contain line ends.
    out += '*';
    append_decimal(out, argv.size());
    out += "\r\n";
    for (const auto& a : argv) {
        out += '$';
        append_decimal(out, a.size());
        out += "\r\n";
        out += a;
        out += "\r\n";
    }
}

}  // namespace

std::optional<std::string> Reply::text() const {
    switch (type) {
        case Type::String:
        case Type::Status:
            return str;
        case Type::Integer:
            return std::to_string(integer);
        // Nil, errors and arrays have no text; this is how a missing key reaches the callers as
        // nullopt.
        default:
            return std::nullopt;
    }
}

long long Reply::as_integer() const {
    if (type == Type::Integer) return integer;
    if (type == Type::String || type == Type::Status) {
        if (auto v = parse_whole(str)) return *v;
    }
    throw StoreError("store reply is not a whole number");
}

std::vector<std::string> Reply::strings() const {
    std::vector<std::string> out;
    out.reserve(elements.size());
    // An element without text becomes an empty string instead of being skipped, so positions still
    // match the reply.
    for (const auto& e : elements) out.push_back(e.text().value_or(std::string()));
    return out;
}

// ---------------------------------------------------------------------------------------
// Connection

Connection::Connection(const StoreSettings& settings) : settings_(settings) {}

Connection::~Connection() = default;

void Connection::FreeContext::operator()(redisContext* ctx) const {
    redisFree(ctx);
}

std::string Connection::server() const {
    return settings_.host + ":" + std::to_string(settings_.port);
}

// Callers pass the context's errstr, which is copied into the string `why` before the context is
// freed here. Nothing may use ctx_ after this call.
void Connection::fail(const std::string& what, const std::string& why) {
    broken_ = true;
    ctx_.reset();
    throw StoreError("redis " + what + " on " + server() + " failed: " + why);
}

void Connection::connect() {
    if (ctx_) return;
    // A broken connection is never reopened: replies to earlier commands may be lost, and a silent
    // reconnect would hide that from the caller.
    if (broken_) throw StoreError("redis connection to " + server() + " is broken");
    timeval tv = to_timeval(settings_.connect_timeout);
    ctx_.reset(redisConnectWithTimeout(settings_.host.c_str(), settings_.port, tv));
    if (!ctx_) fail("connect", "out of memory");
    // hiredis reports a failed connect through err on a context that it still returns; a null
    // context means that none could be allocated.
    if (ctx_->err) fail("connect", ctx_->errstr);
    timeval ct = to_timeval(settings_.command_timeout);
    if (redisSetTimeout(ctx_.get(), ct) != REDIS_OK) fail("connect", "cannot set time-out");
    if (settings_.password) {
        // AUTH goes first, before any caller's command, and under the command time-out set above.
        // The explicit lengths send the password as one word, whatever characters it holds.
        const char* argv[] = {"AUTH", settings_.password->c_str()};
        size_t lens[] = {4, settings_.password->size()};
        void* raw = redisCommandArgv(ctx_.get(), 2, argv, lens);
        if (raw == nullptr) fail("AUTH", ctx_->errstr);
        Reply reply = take_reply(raw);
        // The server's text ("WRONGPASS ...", "ERR invalid password") never repeats the password.
        if (reply.type == Reply::Type::Error) fail("AUTH", "password refused: " + reply.str);
    }
}

bool Connection::stale() const {
    // A connection that was never opened is not stale; it connects on its first command.
    if (!ctx_) return false;
    // Nothing is in flight, so the socket has nothing to read: readable means the end of
    // the stream (FIN), a reset, or bytes out of turn. A look, not a read: no wait.
    return wait_readable(ctx_->fd, 0) != 0;
}

// Only fills the output buffer, opening the connection if needed. The bytes leave with a later
// flush or with read_one, whose redisGetReply writes out pending output before it waits.
void Connection::send(const Command& argv) {
    std::string request;
    append_request(request, argv);
    hand_over(request, command_word(argv));
}

void Connection::hand_over(const std::string& requests, std::string_view what) {
    connect();
    if (redisAppendFormattedCommand(ctx_.get(), requests.data(), requests.size()) != REDIS_OK)
        fail(std::string(what), ctx_->errstr);
}

void Connection::flush(std::string_view what) {
    connect();
    for (int done = 0; !done;) {
        // One call may write only part of the buffer; done turns nonzero once all of it has gone
        // out.
        if (redisBufferWrite(ctx_.get(), &done) != REDIS_OK) fail(std::string(what), ctx_->errstr);
    }
}

Reply Connection::read_one(std::string_view what) {
    void* raw = nullptr;
    if (redisGetReply(ctx_.get(), &raw) != REDIS_OK || raw == nullptr) {
        std::string why = ctx_->errstr[0] != '\0' ? ctx_->errstr : "connection lost";
        // An expired socket time-out shows up as an I/O error with EAGAIN, whose own text would
        // not tell the reader that the server was too slow.
        if (ctx_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK))
            why = "no reply within " + std::to_string(settings_.command_timeout.count()) + " ms";
        // The late reply could still arrive and be taken for the answer to the next command, so
        // the connection must not be used again.
        fail(std::string(what), why);
    }
    return take_reply(raw);
}

Reply Connection::command(const Command& argv) {
    send(argv);
    return read_one(command_word(argv));
}

std::vector<Reply> Connection::pipeline(const std::vector<Command>& commands) {
    post(commands);
    return collect(commands);
}

void Connection::post(const std::vector<Command>& commands) {
    if (commands.empty()) return;
    post(encode(commands), command_word(commands.front()));
}

void Connection::post(const std::string& requests, std::string_view what) {
    if (requests.empty()) return;
    hand_over(requests, what);
    flush(what);
}

std::string Connection::encode(const std::vector<Command>& commands) {
    // All the requests go into one buffer, handed over at once: far cheaper than one
    // formatting call of the client library per command.
    std::size_t size = 0;
    for (const auto& c : commands) {
        // Sixteen bytes cover the marker, digits and line ends around each word. GET k reserves 16
        // + 19 + 17 = 52 bytes and uses 20; a low estimate would only cost a reallocation.
        size += 16;
        for (const auto& a : c) size += a.size() + 16;
    }
    std::string requests;
    requests.reserve(size);
    for (const auto& c : commands) append_request(requests, c);
    return requests;
}

// Redis answers in the order of sending, so `commands` must be the list that was posted. Error
// replies are kept in their places; only a failed connection throws.
std::vector<Reply> Connection::collect(const std::vector<Command>& commands) {
    std::vector<Reply> replies;
    replies.reserve(commands.size());
    for (const auto& c : commands) replies.push_back(read_one(command_word(c)));
    return replies;
}

std::optional<Reply> Connection::read(std::chrono::milliseconds timeout) {
    // Commands given to `send` are only buffered: they go out before waiting for a reply.
    flush("read");
    // A reply that is already buffered is handed out without touching the socket.
    void* raw = nullptr;
    if (redisReaderGetReply(ctx_->reader, &raw) != REDIS_OK) fail("read", "protocol error");
    if (raw != nullptr) return take_reply(raw);
    int n = wait_readable(ctx_->fd, static_cast<int>(timeout.count()));
    if (n < 0) fail("read", std::strerror(errno));
    // Running out of time here is no failure: nothing was read, so the connection stays usable and
    // the caller may try again.
    if (n == 0) return std::nullopt;
    // Readable may mean only the first part of a reply; the rest is awaited under the command
    // time-out, not under `timeout`.
    return read_one("read");
}

// ---------------------------------------------------------------------------------------
// Store

// Lends one pooled connection for the span of one command or transaction. A connection
// that failed is dropped instead of going back to the pool.
class Store::Lease {
public:
    explicit Lease(Store& store) : store_(store), conn_(store.acquire()) {}
    ~Lease() {
        // Also runs when a command throws; fail has marked the connection broken by then, and it
        // closes with the lease.
        if (conn_ && !conn_->broken()) store_.release(std::move(conn_));
    }
    Connection* operator->() { return conn_.get(); }

private:
    Store& store_;
    std::unique_ptr<Connection> conn_;
};

Store::Store(StoreSettings settings) : settings_(std::move(settings)) {}
Store::~Store() = default;

std::string Store::server() const {
    return settings_.host + ":" + std::to_string(settings_.port);
}

std::unique_ptr<Connection> Store::acquire() {
    std::vector<std::unique_ptr<Connection>> stale;  // closed after the lock is let go
    {
        std::lock_guard lock(mutex_);
        while (!idle_.empty()) {
            // Taken from the back, where release puts them, so the connection used last is tried
            // first.
            auto c = std::move(idle_.back());
            idle_.pop_back();
            if (!c->stale()) return c;
            stale.push_back(std::move(c));
        }
    }
    // Made outside the lock, and not yet connected: the network work waits for the first command.
    return std::make_unique<Connection>(settings_);
}

// The connection must have no reply outstanding, or the next borrower would read it as its own.
// Once max_idle are kept, a further one is closed when `conn` goes out of scope.
void Store::release(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < settings_.max_idle) idle_.push_back(std::move(conn));
}

Reply Store::command(const Command& argv) {
    Reply r;
    {
        // The inner scope gives the connection back before the reply is judged: an error reply is
        // a complete answer and leaves the connection usable.
        Lease c(*this);
        r = c->command(argv);
    }
    if (r.type == Reply::Type::Error)
        throw StoreError("redis " + command_name(argv) + " on " + server() + " failed: " + r.str);
    return r;
}

std::vector<Reply> Store::pipeline(const std::vector<Command>& commands) {
    if (commands.empty()) return {};
    Lease c(*this);
    return c->pipeline(commands);
}

// Encoding happens here, without a connection, so send has only the writing left to do.
Store::Exchange::Exchange(Store& store, std::vector<Command> commands)
    : store_(store), commands_(std::move(commands)), requests_(Connection::encode(commands_)) {}

Store::Exchange::~Exchange() = default;

void Store::Exchange::send() {
    if (commands_.empty()) return;
    if (conn_) throw std::logic_error("store exchange sent twice");
    std::unique_ptr<Connection> conn = store_.acquire();
    conn->post(requests_, command_word(commands_.front()));
    // Stored only once the post has succeeded; after a failed one conn_ stays null and replies
    // reports that nothing was sent.
    conn_ = std::move(conn);
    // Swapping with an empty string releases the buffer's memory, which clear would keep.
    std::string().swap(requests_);
}

std::vector<Reply> Store::Exchange::replies() {
    if (commands_.empty()) return {};
    if (!conn_) throw StoreError("redis commands for " + store_.server() + " were not sent");
    // Taken out of the member first: if collect throws, the connection is closed instead of going
    // back to the pool, and a second call finds none.
    std::unique_ptr<Connection> conn = std::move(conn_);
    std::vector<Reply> replies = conn->collect(commands_);
    store_.release(std::move(conn));
    return replies;
}

std::vector<Reply> Store::transaction(const std::vector<Command>& commands) {
    std::vector<Command> all;
    all.reserve(commands.size() + 2);
    all.push_back({"MULTI"});
    all.insert(all.end(), commands.begin(), commands.end());
    all.push_back({"EXEC"});
    std::vector<Reply> replies;
    {
        Lease c(*this);
        replies = c->pipeline(all);
    }
    auto fail = [&](const std::string& why) {
        throw StoreError("redis MULTI/EXEC on " + server() + " failed: " + why);
    };
    // Every reply but the last answers MULTI or a queued command. An error among them names the
    // command that made EXEC abort.
    for (size_t i = 0; i + 1 < replies.size(); ++i) {
        if (replies[i].type == Reply::Type::Error)
            fail(command_name(all[i]) + ": " + replies[i].str);
    }
    Reply& exec = replies.back();
    if (exec.type == Reply::Type::Error) fail(exec.str);
    if (exec.type != Reply::Type::Array) fail("transaction discarded");
    for (size_t i = 0; i < exec.elements.size(); ++i) {
        // The results leave out MULTI, so element i belongs to commands[i], whereas the loop above
        // had to index `all`.
        if (exec.elements[i].type == Reply::Type::Error)
            fail(command_name(commands[i]) + ": " + exec.elements[i].str);
    }
    // exec is a reference into replies, so without the move the elements would be copied.
    return std::move(exec.elements);
}

std::optional<std::string> Store::get(const std::string& key) {
    return command({"GET", key}).text();
}

void Store::set(const std::string& key, const std::string& value) {
    command({"SET", key, value});
}

void Store::set(const std::string& key, const std::string& value, long long ex_seconds) {
    command(set_command(key, value, {.ex = ex_seconds}));
}

bool Store::set_nx(const std::string& key, const std::string& value) {
    // With NX, Redis answers nil when the key already exists and nothing was written, which gives
    // false.
    return !command(set_command(key, value, {.nx = true})).is_nil();
}

long long Store::del(const std::vector<std::string>& keys) {
    // Redis refuses DEL without a key, so an empty list is answered here without a round trip.
    if (keys.empty()) return 0;
    Command argv{"DEL"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    return command(argv).as_integer();
}

std::vector<std::optional<std::string>> Store::mget(const std::vector<std::string>& keys) {
    if (keys.empty()) return {};
    Command argv{"MGET"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    Reply r = command(argv);
    std::vector<std::optional<std::string>> out;
    out.reserve(r.elements.size());
    // One entry per key, in the order asked; a missing key is nullopt.
    for (const auto& e : r.elements) out.push_back(e.text());
    return out;
}

void Store::mset(const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (pairs.empty()) return;
    Command argv{"MSET"};
    for (const auto& [k, v] : pairs) {
        argv.push_back(k);
        argv.push_back(v);
    }
    command(argv);
}

long long Store::incr(const std::string& key) {
    return command({"INCR", key}).as_integer();
}

bool Store::expire(const std::string& key, long long seconds) {
    // Redis answers 1 when the expiry was set and 0 when it was not, as for a missing key.
    return command({"EXPIRE", key, std::to_string(seconds)}).as_integer() == 1;
}

// Negative answers have a meaning: -2 for no such key, -1 for a key that does not expire.
long long Store::ttl(const std::string& key) {
    return command({"TTL", key}).as_integer();
}

std::pair<long long, long long> Store::time() {
    Reply r = command({"TIME"});
    if (r.elements.size() != 2) throw StoreError("redis TIME on " + server() + " gave no time");
    // Seconds first, then the microseconds within that second; both arrive as strings.
    return {r.elements[0].as_integer(), r.elements[1].as_integer()};
}

long long Store::sadd(const std::string& key, const std::string& member) {
    return command({"SADD", key, member}).as_integer();
}

std::vector<std::string> Store::smembers(const std::string& key) {
    return command({"SMEMBERS", key}).strings();
}

std::vector<std::string> Store::zrange(const std::string& key, long long start, long long stop) {
    // Both ends are included and negative positions count from the end, so 0 and -1 give the whole
    // set.
    return command({"ZRANGE", key, std::to_string(start), std::to_string(stop)}).strings();
}

long long Store::publish(const std::string& channel, const std::string& message) {
    return command({"PUBLISH", channel, message}).as_integer();
}

std::optional<std::string> redis_version(std::string_view info) {
    constexpr std::string_view field = "redis_version:";
    for (std::size_t at = 0; at < info.size();) {
        std::size_t end = info.find('\n', at);
        if (end == std::string_view::npos) end = info.size();
        std::string_view line = info.substr(at, end - at);
        // INFO ends its lines with CR LF; without this the version would carry a trailing CR.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with(field)) return std::string(line.substr(field.size()));
        // Steps over the line end; after a last line without one, `at` passes the size and the
        // loop stops.
        at = end + 1;
    }
    return std::nullopt;
}

bool redis_version_supported(std::string_view version) {
    // Only the part before the first dot counts: 9.8.7 gives 9. Without a dot the whole text is
    // parsed, and text that is no number counts as unsupported.
    auto major = parse_whole(version.substr(0, version.find('.')));
    return major && *major >= MIN_REDIS_MAJOR;
}

void report_redis_version(const std::string& server, std::string_view info) {
    auto version = redis_version(info);
    // An INFO text without a version is passed over in silence; an old server is logged, not
    // refused.
    if (!version || redis_version_supported(*version)) return;
    log::error(
        "redis on {} is version {}; kel-maes needs Redis {}.0 or newer (SET ... NX GET, "
        "EXPIRE ... NX)",
        server, *version, MIN_REDIS_MAJOR);
}

void check_redis_version(const StoreSettings& settings) {
    Connection c(settings);
    std::optional<std::string> info;
    try {
        info = c.command({"INFO", "server"}).text();
    } catch (const StoreError&) {
        // An unreachable server is not reported here; this check is only about the version.
        return;
    }
    if (info) report_redis_version(c.server(), *info);
}

std::shared_ptr<Store> build_broker() {
    StoreSettings s;
    s.port = MAIN_STORE_PORT;
    // No connection is opened yet; the first command does that.
    return std::make_shared<Store>(s);
}

}  // namespace vanta::kel
