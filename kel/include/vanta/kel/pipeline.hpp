// Commands gathered to go out together: one connection, one round trip, and one rule for
// error replies.
//
// Each queued command stands alone (no MULTI around the whole), unless a group of commands
// is queued as one transaction, which goes out as MULTI, the commands, EXEC inside the same
// round trip. An error reply raises StoreError naming its command and the server, never a
// key or a value, unless the command (or transaction) was queued as one that may fail: its
// error reply is then handed back like any other reply, for the caller to judge.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vanta/kel/store.hpp>
#include <vector>

namespace vanta::kel {

// The options of one SET, each written once here: an expiry in seconds, only when the key
// is missing (NX), and the old value as the reply (GET).
struct SetOptions {
    std::optional<long long> ex = std::nullopt;
    bool nx = false;
    bool get = false;
};
// SET key value [NX] [GET] [EX seconds].
Command set_command(std::string key, std::string value, SetOptions options = {});

class Pipeline {
public:
    enum class OnError { Raise, Return };

    // Queues one command; the position of its reply among those `send` returns.
    std::size_t add(Command command, OnError on_error = OnError::Raise);
    // Queues a transaction. Its reply is the array of its commands' replies; a refused
    // command, an aborted or a discarded transaction is one Error reply whose text says why.
    std::size_t add_transaction(std::vector<Command> commands, OnError on_error = OnError::Raise);

    // Replies to expect: one per `add` and per `add_transaction`.
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // Sends everything queued in one round trip (nothing at all when the queue is empty),
    // empties the queue and returns the replies in queue order. A failed exchange raises
    // StoreError as `Store::pipeline` does. The same as `post`, then `receive`.
    std::vector<Reply> send(Store& store);
    // Takes everything queued, encoded, for the next `post` and empties the queue; nothing
    // is sent yet. Lets the encoding overlap the store's work on something else.
    void prepare(Store& store);
    // Sends what `prepare` took (without one since the last `post`: everything queued, and
    // empties the queue) without waiting for the replies: the caller can go on with other
    // work while the server carries the commands out.
    void post(Store& store);
    // Waits for the replies of what was posted last and returns them as `send` does.
    std::vector<Reply> receive();

    // The command queued at `entry` before the last `send`, `prepare` or `post` (for a transaction,
    // its first queued command), kept until the next one: for failure texts that name a key.
    const Command& sent(std::size_t entry) const;

    // "redis <command> on <server> failed: <why>", the text of a refused command.
    static std::string failure_text(const Store& store, const std::string& command,
                                    const std::string& why);

private:
    struct Entry {
        std::size_t first;  // position of its first command in commands_
        std::size_t count;  // 1, or the commands of a transaction with MULTI and EXEC
        bool transaction;
        OnError on_error;
    };
    std::vector<Command> commands_;
    std::vector<Entry> entries_;
    std::vector<Entry> sent_entries_;
    std::unique_ptr<Store::Exchange> exchange_;  // what was prepared or sent last
    bool prepared_ = false;
};

// Sends `commands` in one round trip and raises the first error reply, naming its command;
// a command whose `may_fail` entry is true hands its error reply back instead.
std::vector<Reply> send_together(Store& store, const std::vector<Command>& commands,
                                 const std::vector<bool>& may_fail = {});

}  // namespace vanta::kel
