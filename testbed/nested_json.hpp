// JSON texts nested far deeper than any document of the peers, as an unfriendly or broken
// peer may send them.
#pragma once

#include <string>
#include <vector>

namespace vanta::kel::testbed {

// `levels` arrays ("[[0]]") or objects ({"a":{"a":0}}) one inside the other around a 0.
inline std::string nested_json(int levels, bool objects = false) {
    const std::string open = objects ? "{\"a\":" : "[";
    std::string text;
    text.reserve(static_cast<std::size_t>(levels) * (open.size() + 1) + 1);
    for (int i = 0; i < levels; ++i) text += open;
    text += "0";
    text.append(static_cast<std::size_t>(levels), objects ? '}' : ']');
    return text;
}

// A channel record with a member nested `levels` deep beside the ones that are read first.
inline std::string record_with_nested_member(const std::string& uid, int levels) {
    return R"({"uid": ")" + uid + R"(", "id": 1, "live": true, "packetizer": )" +
           nested_json(levels) + "}";
}

// 100 000 levels: arrays, objects, and a record holding such a member.
inline std::vector<std::pair<std::string, std::string>> deep_documents(const std::string& uid) {
    return {{"arrays", nested_json(100000)},
            {"objects", nested_json(100000, true)},
            {"record with a deep member", record_with_nested_member(uid, 100000)}};
}

}  // namespace vanta::kel::testbed
