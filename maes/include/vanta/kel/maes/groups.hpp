// Input groups of a channel: which groups are valid, which one takes the published
// group's place, and which inputs feed which pipes.
#pragma once

#include <optional>
#include <string>
#include <vanta/kel/json.hpp>
#include <vanta/kel/log.hpp>
#include <vector>

namespace vanta::kel::maes {

// The distinct groups of the inputs in `ch["in"]` whose type is a valid input type,
// ascending. Logs "stream <id> invalid. pass" for every other input.
std::vector<long long> check_groups(const json& ch);

// The group that takes `published_group`'s place: the group of the first input, in list
// order, whose group is valid and greater than the published one; the least valid group
// when there is no published group or it is the greatest valid group or above every
// valid group; 0 when there is no valid group.
long long find_group(const json& ch, const std::vector<long long>& groups,
                     std::optional<long long> published_group = std::nullopt);

// The inputs of `group` (the least valid group when absent), in list order; each pipe
// that their slots name gets `vinput`/`vprogram` and `ainput`/`aprogram`.
json find_streams(json& ch, std::optional<long long> group = std::nullopt);

// A DEBUG line whose text is built only when DEBUG is on (records are large).
template <typename Fn>
void debug_text(Fn&& make) {
    if (log::enabled(log::Level::Debug)) log::write(log::Level::Debug, make());
}

}  // namespace vanta::kel::maes
