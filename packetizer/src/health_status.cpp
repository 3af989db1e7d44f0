/*
 * Carries a health report through two store round trips and a follow-up call. The marker and the
 * stored record are read first, the writes are decided from them, and the write reply is checked
 * before the verdict is passed on. The steps hand their results on through members of the report
 * object, so they must run in that order on the same object. update_status does this for a single
 * channel with pipelines of its own.
 */
#include <chrono>
#include <stdexcept>
#include <vanta/kel/functions.hpp>
#include <vanta/kel/packetizer/health_status.hpp>
#include <vanta/kel/pipeline.hpp>

namespace vanta::kel::packetizer {

std::string HealthStatus::now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::floor<std::chrono::seconds>(since).count());
}

HealthStatus::HealthStatus() : updated_at(now()) {}
HealthStatus::HealthStatus(std::string s) : status(std::move(s)), updated_at(now()) {}
HealthStatus::HealthStatus(std::string s, std::string t)
    : status(std::move(s)), updated_at(std::move(t)) {}

// updated_at tells when the status last changed, not when the last report came. The type test
// comes first because a stored status may be any JSON value and get_ref throws on a non-string;
// such a value counts as different and is replaced.
void HealthStatus::_update_self(const std::string& new_status) {
    if (status.is_string() && status.get_ref<const std::string&>() == new_status) return;
    status = new_status;
    updated_at = now();
}

void HealthStatus::update_to_healthy() {
    _update_self(STATUS_HEALTHY);
}
void HealthStatus::update_to_unhealthy() {
    _update_self(STATUS_UNHEALTHY);
}

std::string HealthStatus::to_json() const {
    json j = json::object();
    j["status"] = status;
    j["updated_at"] = updated_at;
    return dump_line(j);
}

HealthStatus HealthStatus::from_json(const std::string& data) {
    json j = parse_json(data);
    if (!j.is_object()) throw std::invalid_argument("health record is not a JSON object");
    // Starting from the default record fills the gaps: a text that holds only the status "off"
    // gets the current second as its stamp.
    HealthStatus record;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() == "status")
            record.status = it.value();
        else if (it.key() == "updated_at")
            record.updated_at = it.value();
        else
            throw std::invalid_argument("health record has an unexpected member \"" + it.key() +
                                        "\"");
    }
    return record;
}

void HealthStatus::update_status(const std::string& ch_uid, const std::string& status,
                                 Store& broker) {
    HealthReport report(ch_uid, status);
    Pipeline reads;
    report.queue_reads(reads);
    const auto read_replies = reads.send(broker);
    Pipeline writes;
    report.queue_writes(broker, read_replies, writes);
    report.finish(broker, writes.send(broker));
}

namespace {

const std::string TRANSACTION = "MULTI/EXEC";

// The reply at `at`, or StoreError when the store refused it.
const Reply& accepted(const Store& store, const std::vector<Reply>& replies, std::size_t at,
                      const std::string& name) {
    const Reply& r = replies.at(at);
    if (r.type == Reply::Type::Error) throw StoreError(Pipeline::failure_text(store, name, r.str));
    return r;
}

}  // namespace

HealthReport::HealthReport(std::string ch_uid, std::string status)
    : uid_(std::move(ch_uid)), status_(std::move(status)) {}

void HealthReport::queue_reads(Pipeline& reads) {
    if (status_ == STATUS_OFF) return;
    read_at_ = reads.add_transaction({{"TTL", keys::health(uid_)}, {"GET", keys::status(uid_)}},
                                     Pipeline::OnError::Return);
}

void HealthReport::queue_writes(const Store& store, const std::vector<Reply>& read_replies,
                                Pipeline& writes) {
    const auto write = [&](std::vector<Command> commands) {
        // The name has to be read before the command is moved out; finish needs it for the error
        // text of a refused write.
        write_name_ = commands.size() == 1 ? commands.front().front() : TRANSACTION;
        write_at_ = commands.size() == 1
                        ? writes.add(std::move(commands.front()), Pipeline::OnError::Return)
                        : writes.add_transaction(std::move(commands), Pipeline::OnError::Return);
    };
    if (status_ == STATUS_OFF) {
        write({{"SET", keys::status(uid_), HealthStatus(STATUS_OFF).to_json()}});
        return;
    }

    const Reply& read = accepted(store, read_replies, read_at_.value(), TRANSACTION);
    const long long ttl = read.elements.at(0).as_integer();
    const auto health_data = read.elements.at(1).text();
    // Parsed before the budget is looked at, so an unreadable record fails the report even when
    // nothing would be written.
    HealthStatus record = health_data && !health_data->empty()
                              ? HealthStatus::from_json(*health_data)
                              : HealthStatus();

    if (status_ == STATUS_HEALTHY) {
        if (ttl < HEALTHY_TTL) {
            record.update_to_healthy();
            // A missing marker reads -2 and one without expiry -1, so they become 22 and 23
            // seconds. From nothing, three quick reports give 22, 46 and 70, and a fourth writes
            // nothing.
            const long long ex = ttl + HEALTHY_TTL_ADD_TIME;
            write({set_command(keys::health(uid_), "", {.ex = ex}),
                   set_command(keys::status(uid_), record.to_json(), {.ex = ex})});
        }
        sensitivity_ = false;
        return;
    }

    if (ttl < UNHEALTHY_TTL) {
        record.update_to_unhealthy();
        // SET without an expiry lets the unhealthy record outlast the marker. It precedes PUBLISH
        // in the transaction, so whoever reads the record on the event finds it already stored.
        write({{"SET", keys::status(uid_), record.to_json()},
               {"PUBLISH", error_event_channel(uid_), STATUS_UNHEALTHY}});
        sensitivity_ = true;
    }
}

void HealthReport::finish(Store& store, const std::vector<Reply>& write_replies) {
    // A refused write throws here, before the sensitivity call. A healthy report with enough
    // budget has no write to check but still makes that call.
    if (write_at_) accepted(store, write_replies, *write_at_, write_name_);
    if (sensitivity_) functions::switching_sensitivity_increases(*sensitivity_, uid_, store);
}

}  // namespace vanta::kel::packetizer
