// A channel's health record and the hysteresis state machine that keeps it in the store.
//
// Two keys per channel in the main store: the status record `ch:<uid>:status` (the JSON
// text of a HealthStatus) and the health marker `ch:<uid>:health`, an empty value whose
// remaining time to live is the channel's health budget. Healthy reports top the budget
// up; an unhealthy report takes effect only once the budget has run low, and then raises
// the channel's error event.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vanta/kel/json.hpp>
#include <vanta/kel/keys.hpp>
#include <vanta/kel/pipeline.hpp>
#include <vanta/kel/store.hpp>

namespace vanta::kel::packetizer {

// Seconds.
inline constexpr long long HEALTHY_TTL = 70;           // top up only while the budget is below this
inline constexpr long long HEALTHY_TTL_ADD_TIME = 24;  // added by each top-up
inline constexpr long long UNHEALTHY_TTL = 45;         // unhealthy takes effect only below this

inline const std::string STATUS_HEALTHY = "healthy";
inline const std::string STATUS_UNHEALTHY = "unhealthy";
inline const std::string STATUS_OFF = "off";

// "ev:1:sv:error:ch:<uid>", the trigger of the event loop's failover.
using keys::error_event_channel;

struct HealthStatus {
    // Values as read; the system itself only writes texts.
    json status = STATUS_HEALTHY;
    json updated_at;  // whole Unix seconds as decimal text

    HealthStatus();
    explicit HealthStatus(std::string status);
    HealthStatus(std::string status, std::string updated_at);

    void update_to_healthy();
    void update_to_unhealthy();
    void _update_self(const std::string& new_status);

    // {"status": "healthy", "updated_at": "1700000000"}
    std::string to_json() const;
    // Fails on text that is not JSON, a value that is not an object, or a member other
    // than `status` and `updated_at`.
    static HealthStatus from_json(const std::string& data);

    // Records one health report ("healthy", "unhealthy", "off"; anything else counts as
    // unhealthy). Nothing is caught: store failures, an unreadable stored record and a
    // failure of the outside call reach the caller.
    static void update_status(const std::string& ch_uid, const std::string& status, Store& broker);

    // The current second as decimal text.
    static std::string now();
};

// One health report cut at its two round trips, so that the reports of many channels can
// share theirs: `queue_reads` into one pipeline, `queue_writes` with that pipeline's
// replies into a second one, `finish` with the second one's replies. Each step throws what
// `update_status` would throw at that point (a read or write refused, an unreadable record),
// naming the store exchange as `update_status` does; a report that failed goes no further.
class HealthReport {
public:
    HealthReport(std::string ch_uid, std::string status);
    const std::string& channel() const { return uid_; }

    // The read of the health marker's time to live and of the status record, as one
    // transaction (nothing for "off").
    void queue_reads(Pipeline& reads);
    // The writes that the replies call for (possibly none).
    void queue_writes(const Store& store, const std::vector<Reply>& read_replies, Pipeline& writes);
    // After the writes: the switching-sensitivity call that follows a verdict.
    void finish(Store& store, const std::vector<Reply>& write_replies);

private:
    std::string uid_;
    std::string status_;
    std::optional<std::size_t> read_at_;
    std::optional<std::size_t> write_at_;
    std::string write_name_;
    std::optional<bool> sensitivity_;
};

}  // namespace vanta::kel::packetizer
