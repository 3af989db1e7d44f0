/*
 * Chooses which inputs of a channel record are used. The check yields the valid groups in
 * ascending order, find_group relies on that order to pick a successor, and find_streams filters
 * the inputs by the chosen group while writing them into the record's pipes. A missing field or a
 * group that is not a whole number throws, which leaves the decision to the caller.
 */
#include <algorithm>
#include <set>
#include <stdexcept>
#include <vanta/kel/log.hpp>
#include <vanta/kel/maes/constants.hpp>
#include <vanta/kel/maes/groups.hpp>
#include <vanta/kel/value_text.hpp>

namespace vanta::kel::maes {

namespace {

// A type that is not a text counts as invalid instead of raising an error.
bool valid_type(const json& type) {
    if (!type.is_string()) return false;
    const auto& t = type.get_ref<const std::string&>();
    return std::find(VALID_INPUT_TYPES.begin(), VALID_INPUT_TYPES.end(), t) !=
           VALID_INPUT_TYPES.end();
}

// Groups are compared as whole numbers; an input whose group is none is malformed.
long long group_of(const json& input) {
    const json& g = input.at("group");
    if (auto v = whole_of(g)) return *v;
    throw std::invalid_argument("input " + text_or_json(input.value("id", json())) +
                                " has a group that is not a whole number: " + dump_line(g));
}

// A pid of 1 and a second field of 256 give "1.256".
std::string program(const json& input, const char* second) {
    return text_or_json(input.at("pid")) + "." + text_or_json(input.at(second));
}

// Every pipe with a matching name is filled, and a slot that matches none is passed over. If two
// inputs name the same pipe, the later one wins.
void assign(json& ch, const json& input, const char* slot, const char* input_field,
            const char* program_field, const char* pid_field) {
    for (const auto& name : input.at(slot)) {
        for (auto& pipe : ch.at("pipes")) {
            if (pipe.at("name") != name) continue;
            pipe[input_field] = input.at("id");
            pipe[program_field] = program(input, pid_field);
        }
    }
}

}  // namespace

// Inputs with groups 2, 1, 2 give 1, 2. The group of an input with an invalid type is not read
// here.
std::vector<long long> check_groups(const json& ch) {
    std::set<long long> groups;
    for (const auto& input : ch.at("in")) {
        if (valid_type(input.at("type"))) {
            groups.insert(group_of(input));
        } else {
            log::info("stream {} invalid. pass", text_or_json(input.at("id")));
        }
    }
    return {groups.begin(), groups.end()};
}

long long find_group(const json& ch, const std::vector<long long>& groups,
                     std::optional<long long> published_group) {
    log::debug("finding group");
    if (groups.empty()) {
        log::debug("no group");
        return 0;
    }
    long long greatest = groups.back();
    // A published group above every valid group wraps round like the greatest one.
    if (!published_group || *published_group >= greatest) return groups.front();
    for (const auto& input : ch.at("in")) {
        long long g = group_of(input);
        if (!std::binary_search(groups.begin(), groups.end(), g)) continue;
        // List order decides, not the nearest number: with inputs of groups 3, 2, 1 and a
        // published 1, the answer is 3.
        if (g > *published_group) {
            log::debug("selected group {}", g);
            return g;
        }
    }
    // Not reached while `groups` comes from the same record: the input holding the
    // greatest valid group qualifies.
    return groups.front();
}

json find_streams(json& ch, std::optional<long long> group) {
    if (!group) group = find_group(ch, check_groups(ch));
    json selected = json::array();
    for (const auto& input : ch.at("in")) {
        if (group_of(input) != *group) continue;
        // The record's pipes change during this loop but its input list does not, so the iteration
        // stays valid.
        assign(ch, input, "vslot", "vinput", "vprogram", "vpid");
        assign(ch, input, "aslot", "ainput", "aprogram", "apid");
        selected.push_back(input);
    }
    debug_text([&] { return dump_line(selected); });
    return selected;
}

}  // namespace vanta::kel::maes
