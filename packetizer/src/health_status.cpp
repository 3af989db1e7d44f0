#include <chrono>
#include <stdexcept>
#include <vanta/kel/functions.hpp>
#include <vanta/kel/packetizer/health_status.hpp>

namespace vanta::kel::packetizer {

std::string HealthStatus::now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::floor<std::chrono::seconds>(since).count());
}

HealthStatus::HealthStatus() : updated_at(now()) {}
HealthStatus::HealthStatus(std::string s) : status(std::move(s)), updated_at(now()) {}
HealthStatus::HealthStatus(std::string s, std::string t)
    : status(std::move(s)), updated_at(std::move(t)) {}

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
    const std::string status_key = keys::status(ch_uid);
    const std::string health_key = keys::health(ch_uid);

    if (status == STATUS_OFF) {
        broker.set(status_key, HealthStatus(STATUS_OFF).to_json());
        return;
    }

    auto read = broker.transaction({{"TTL", health_key}, {"GET", status_key}});
    const long long ttl = read.at(0).as_integer();
    const auto health_data = read.at(1).text();
    HealthStatus record =
        health_data && !health_data->empty() ? from_json(*health_data) : HealthStatus();

    if (status == STATUS_HEALTHY) {
        if (ttl < HEALTHY_TTL) {
            record.update_to_healthy();
            const std::string ex = std::to_string(ttl + HEALTHY_TTL_ADD_TIME);
            broker.transaction({{"SET", health_key, "", "EX", ex},
                                {"SET", status_key, record.to_json(), "EX", ex}});
        }
        functions::switching_sensitivity_increases(false, ch_uid, broker);
        return;
    }

    if (ttl < UNHEALTHY_TTL) {
        record.update_to_unhealthy();
        broker.transaction({{"SET", status_key, record.to_json()},
                            {"PUBLISH", error_event_channel(ch_uid), STATUS_UNHEALTHY}});
        functions::switching_sensitivity_increases(true, ch_uid, broker);
    }
}

}  // namespace vanta::kel::packetizer
