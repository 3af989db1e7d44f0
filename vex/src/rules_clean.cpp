#include <array>
#include <stdexcept>
#include <vanta/kel/vex/client.hpp>

namespace vanta::kel::vex {

namespace {

struct ChannelList {
    const char* section;  // below SyncResponse; null for a list directly below it
    const char* list;
    const char* field;  // compared with the uid
};

// In the order they are cleaned.
constexpr std::array<ChannelList, 8> CHANNEL_LISTS{{
    {nullptr, "Cameras", "ch_uid"},
    {nullptr, "Streams", "app"},
    {"LivePullSettings", "streams", "app"},
    {"RtmpPublishSettings", "settings", "ch_uid"},
    {"UDPSenderSettings", "settings", "id"},
    {"RtmpSettings", "abr", "app"},
    {"RtmpSettings", "apps", "app"},
    {"HttpOriginApps", "apps", "name"},
}};

}  // namespace

void VEXClient::clean(const std::string& uid) {
    json& sync = rules().at("SyncResponse");
    sync.at("RtmpSettings")["interfaces"] =
        json::array({json{{"ip", "0.0.0.0"}, {"port", NIMBLE_RTMP_PORT}}});

    const json key(uid);
    for (const auto& l : CHANNEL_LISTS) {
        json& holder = l.section ? sync.at(l.section) : sync;
        json& entries = holder.at(l.list);
        if (!entries.is_array()) {
            throw std::invalid_argument(std::string(l.list) + " of the rules is not a list");
        }
        // Every entry must carry the field; checked first so a failure leaves the list whole.
        for (const auto& entry : entries) (void)entry.at(l.field);
        json kept = json::array();
        for (auto& entry : entries) {
            // Plain equality: a field of another kind than text never equals the uid.
            if (entry.at(l.field) != key) kept.push_back(std::move(entry));
        }
        entries = std::move(kept);
    }
}

}  // namespace vanta::kel::vex
