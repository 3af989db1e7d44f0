#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "rules_document.hpp"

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

std::uint32_t RulesDocument::Owners::number(const json& owner) {
    if (!owner.is_string()) return 0;  // equals no uid
    const auto& text = owner.get_ref<const std::string&>();
    auto it = numbers.find(text);
    if (it == numbers.end())
        it = numbers.emplace(text, static_cast<std::uint32_t>(numbers.size() + 1)).first;
    return it->second;
}

void RulesDocument::take_out(const std::string& uid) {
    // The index follows the two lists it covers; it stands again only when all went well.
    bool indexed = index_.valid;
    index_.valid = false;
    json& sync = this->sync();

    if (!owners_.valid) {
        owners_.numbers.clear();
        owners_.columns.assign(CHANNEL_LISTS.size(), {});
        owners_.valid = true;
    }
    const std::uint32_t owner = owners_.number(json(uid));
    std::vector<std::size_t> to;
    for (std::size_t n = 0; n < CHANNEL_LISTS.size(); ++n) {
        const ChannelList& l = CHANNEL_LISTS[n];
        json& holder = l.section ? sync.at(l.section) : sync;
        json& entries = holder.at(l.list);
        if (!entries.is_array()) {
            throw std::invalid_argument(std::string(l.list) + " of the rules is not a list");
        }
        auto& list = entries.get_ref<json::array_t&>();
        // Every entry must carry the field; the entries not read yet are checked first, so
        // a failure leaves the list whole. Plain equality: a field of another kind than
        // text never equals the uid.
        std::vector<std::uint32_t>& column = owners_.columns[n];
        if (column.size() > list.size()) column.clear();
        for (std::size_t i = column.size(); i < list.size(); ++i)
            column.push_back(owners_.number(list[i].at(l.field)));
        const std::size_t gone = list.size();
        const std::size_t first = static_cast<std::size_t>(
            std::find(column.begin(), column.end(), owner) - column.begin());
        if (first == gone) continue;
        // The output list's id counts follow it entry by entry.
        const bool outputs = l.section == nullptr && std::string_view(l.list) == "Streams";
        const bool counted = outputs && stream_ids_.valid;
        if (counted) stream_ids_.cover(entries);
        const std::string_view name(l.list);
        const bool cameras = l.section == nullptr && name == "Cameras";
        const bool live_pulls = l.section != nullptr && name == "streams";
        std::size_t* indexed_length = cameras      ? &index_.cameras
                                      : live_pulls ? &index_.live_pulls
                                                   : nullptr;
        if (indexed_length && *indexed_length != gone) indexed = false;
        const bool follow = indexed && indexed_length;
        to.resize(gone);
        std::size_t kept = first;
        for (std::size_t i = 0; i < first; ++i) to[i] = i;
        for (std::size_t i = first; i < gone; ++i) {
            if (column[i] == owner) {
                to[i] = gone;
                if (counted) stream_ids_.forget(list[i]);
                if (follow) index_.forget(cameras, list[i], i);
                continue;
            }
            to[i] = kept;
            // Swapped rather than moved: a third of the cost along a long list. What was
            // taken out ends up past `kept`.
            list[kept].swap(list[i]);
            column[kept] = column[i];
            ++kept;
        }
        list.resize(kept);
        column.resize(kept);
        if (counted) stream_ids_.covered = kept;
        if (!follow) continue;
        index_.moved(cameras, to);
        *indexed_length = kept;
    }
    index_.valid = indexed;
}

}  // namespace vanta::kel::vex
