/*
 * Queues single commands and MULTI/EXEC transactions as entries, sends them in one go and hands
 * back one reply per entry, in the order of adding. An entry records where its commands start in
 * the flat command list, how many there are and how an error is handled. Preparing moves the queue
 * into a Store::Exchange, posting writes it out, and receiving matches the replies to the entries.
 * Preparing is optional, but posting must come before receiving.
 */
#include <optional>
#include <utility>
#include <vanta/kel/pipeline.hpp>

namespace vanta::kel {

// With nx set and ex at 60, key k and value v give SET k v NX EX 60.
Command set_command(std::string key, std::string value, SetOptions options) {
    Command c{"SET", std::move(key), std::move(value)};
    if (options.nx) c.push_back("NX");
    if (options.get) c.push_back("GET");
    if (options.ex) {
        c.push_back("EX");
        c.push_back(std::to_string(*options.ex));
    }
    return c;
}
namespace {

const std::string TRANSACTION_NAME = "MULTI/EXEC";

// Why a transaction did not go through, or nothing when every command of it did.
std::optional<std::string> transaction_failure(const std::vector<Command>& commands,
                                               const std::vector<Reply>& replies, std::size_t first,
                                               std::size_t count) {
    // MULTI, the queued commands, EXEC: a command refused while queued aborts the EXEC.
    for (std::size_t i = first; i + 1 < first + count; ++i) {
        if (replies[i].type == Reply::Type::Error)
            return commands[i].front() + ": " + replies[i].str;
    }
    // EXEC answers last: with first 3 and count 4, the loop above looked at replies 3 to 5 and
    // this is reply 6.
    const Reply& exec = replies[first + count - 1];
    if (exec.type == Reply::Type::Error) return exec.str;
    // Redis answers nil when it gives up a transaction over a watched key, so no array means that
    // nothing ran.
    if (exec.type != Reply::Type::Array) return std::string("transaction discarded");
    for (std::size_t i = 0; i < exec.elements.size(); ++i) {
        // A command that fails inside EXEC does not undo the others. Element 0 belongs to the
        // command after MULTI, hence the 1.
        if (exec.elements[i].type == Reply::Type::Error)
            return commands[first + 1 + i].front() + ": " + exec.elements[i].str;
    }
    return std::nullopt;
}

}  // namespace

std::size_t Pipeline::add(Command command, OnError on_error) {
    entries_.push_back({commands_.size(), 1, false, on_error});
    commands_.push_back(std::move(command));
    return entries_.size() - 1;
}

std::size_t Pipeline::add_transaction(std::vector<Command> commands, OnError on_error) {
    // The two extra are MULTI and EXEC: three commands added after five queued ones take places 5
    // to 9.
    entries_.push_back({commands_.size(), commands.size() + 2, true, on_error});
    commands_.push_back({"MULTI"});
    for (auto& c : commands) commands_.push_back(std::move(c));
    commands_.push_back({"EXEC"});
    return entries_.size() - 1;
}

std::string Pipeline::failure_text(const Store& store, const std::string& command,
                                   const std::string& why) {
    return "redis " + command + " on " + store.server() + " failed: " + why;
}

const Command& Pipeline::sent(std::size_t entry) const {
    const Entry& e = sent_entries_.at(entry);
    return exchange_->commands().at(e.transaction ? e.first + 1 : e.first);
}

std::vector<Reply> Pipeline::send(Store& store) {
    post(store);
    return receive();
}

void Pipeline::prepare(Store& store) {
    std::vector<Command> commands = std::move(commands_);
    sent_entries_ = std::move(entries_);
    commands_.clear();
    entries_.clear();
    exchange_.reset();
    exchange_ = std::make_unique<Store::Exchange>(store, std::move(commands));
    prepared_ = true;
}

void Pipeline::post(Store& store) {
    // An exchange prepared earlier keeps its own store, and commands added since then wait for the
    // next batch.
    if (!prepared_) prepare(store);
    prepared_ = false;
    exchange_->send();
}

std::vector<Reply> Pipeline::receive() {
    if (!exchange_ || sent_entries_.empty()) return {};
    Store& store = exchange_->store();
    const std::vector<Command>& commands = exchange_->commands();
    const std::vector<Entry>& entries = sent_entries_;
    // All replies are read before any is judged, so a throw below leaves none waiting on the
    // connection.
    std::vector<Reply> replies = exchange_->replies();

    std::vector<Reply> out;
    out.reserve(entries.size());
    for (const Entry& e : entries) {
        if (!e.transaction) {
            Reply& r = replies[e.first];
            if (r.type == Reply::Type::Error && e.on_error == OnError::Raise)
                throw StoreError(failure_text(store, commands[e.first].front(), r.str));
            out.push_back(std::move(r));
            continue;
        }
        if (auto why = transaction_failure(commands, replies, e.first, e.count)) {
            if (e.on_error == OnError::Raise)
                throw StoreError(failure_text(store, TRANSACTION_NAME, *why));
            // A tolerated failure still fills its slot, which keeps the indexes given out by add
            // valid.
            Reply failed;
            failed.type = Reply::Type::Error;
            failed.str = std::move(*why);
            out.push_back(std::move(failed));
            continue;
        }
        out.push_back(std::move(replies[e.first + e.count - 1]));
    }
    return out;
}

std::vector<Reply> send_together(Store& store, const std::vector<Command>& commands,
                                 const std::vector<bool>& may_fail) {
    // The commands go out as they are, without a copy into a Pipeline.
    auto replies = store.pipeline(commands);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        // Positions past the end of may_fail count as not tolerated.
        const bool tolerated = i < may_fail.size() && may_fail[i];
        if (replies[i].type == Reply::Type::Error && !tolerated)
            throw StoreError(Pipeline::failure_text(store, commands[i].front(), replies[i].str));
    }
    return replies;
}

}  // namespace vanta::kel
