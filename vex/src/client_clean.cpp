#include <array>
#include <stdexcept>
#include <string_view>
#include <vanta/kel/vex/client.hpp>
#include <vector>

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
    // The index follows the two lists it covers; it stands again only when all went well.
    bool indexed = index_.valid;
    index_.valid = false;
    json& sync = rules_beside_inputs().at("SyncResponse");
    sync.at("RtmpSettings")["interfaces"] =
        json::array({json{{"ip", "0.0.0.0"}, {"port", NIMBLE_RTMP_PORT}}});

    const json key(uid);
    std::vector<std::size_t> to;
    for (const auto& l : CHANNEL_LISTS) {
        json& holder = l.section ? sync.at(l.section) : sync;
        json& entries = holder.at(l.list);
        if (!entries.is_array()) {
            throw std::invalid_argument(std::string(l.list) + " of the rules is not a list");
        }
        auto& list = entries.get_ref<json::array_t&>();
        // Every entry must carry the field; checked first so a failure leaves the list whole.
        // Plain equality: a field of another kind than text never equals the uid.
        const std::size_t gone = list.size();
        to.assign(gone, gone);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < gone; ++i)
            if (list[i].at(l.field) != key) to[i] = kept++;
        if (kept == gone) continue;
        for (std::size_t i = 0; i < gone; ++i)
            if (to[i] != gone && to[i] != i) list[to[i]] = std::move(list[i]);
        list.resize(kept);
        const std::string_view name(l.list);
        const bool cameras = l.section == nullptr && name == "Cameras";
        const bool live_pulls = l.section != nullptr && name == "streams";
        if (!indexed || !(cameras || live_pulls)) continue;
        std::size_t& indexed_length = cameras ? index_.cameras : index_.live_pulls;
        if (indexed_length != gone) {
            indexed = false;
            continue;
        }
        index_.moved(cameras, to);
        indexed_length = kept;
    }
    index_.valid = indexed;
}

}  // namespace vanta::kel::vex
