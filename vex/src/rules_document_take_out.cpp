#include <algorithm>
#include <vector>

#include "rules_document.hpp"

namespace vanta::kel::vex {

void RulesDocument::take_out(const std::string& uid) {
    hold_if_in_place();
    if (!held_) {
        // A list is not in place: the first of them, in the order they are cleaned, fails
        // the removal.
        json& s = doc_.at("SyncResponse");
        for (std::size_t n = 0; n < LIST_COUNT; ++n) list_in(s, static_cast<List>(n));
    }
    unchanged_ = false;
    const auto owner_it = owner_numbers_.find(uid);
    for (std::size_t n = 0; n < LIST_COUNT; ++n) {
        const List list = static_cast<List>(n);
        HeldList& h = lists_[n];
        if (h.missing > 0) {
            // Every entry must name its channel: the first that does not fails the removal
            // as reading its owner does, and leaves this list whole.
            const std::size_t at = static_cast<std::size_t>(
                std::find(h.owners.begin(), h.owners.end(), MISSING) - h.owners.begin());
            (void)entry_at(list, at).at(PLACES[n].owner);
        }
        if (owner_it == owner_numbers_.end()) continue;
        const std::uint32_t owner = owner_it->second;
        const std::size_t gone = h.texts.size();
        const std::size_t first = static_cast<std::size_t>(
            std::find(h.owners.begin(), h.owners.end(), owner) - h.owners.begin());
        if (first == gone) continue;
        std::size_t kept = first;
        for (std::size_t i = first; i < gone; ++i) {
            if (h.owners[i] == owner) {
                if (indexed(list)) unindex(list, keys_of(list, entry_at(list, i)), h.numbers[i]);
                live_bytes_ -= h.texts[i].size();
                continue;
            }
            h.texts[kept] = h.texts[i];
            h.owners[kept] = h.owners[i];
            h.numbers[kept] = h.numbers[i];
            ++kept;
        }
        h.texts.resize(kept);
        h.owners.resize(kept);
        h.numbers.resize(kept);
    }
}

}  // namespace vanta::kel::vex
