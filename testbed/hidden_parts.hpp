// Parts of keys from outside (uids, pipe names, input ids) that would hide in a key, turn
// a log line around on a terminal or not fit in a request's path: invisible format and
// bidirectional control characters, and texts longer than a uid may be. Every place where
// such a part enters refuses them.
#pragma once

#include <string>
#include <vector>

namespace vanta::kel::testbed {

inline std::vector<std::string> hidden_or_overlong_parts() {
    return {
        "w1\xe2\x80\x8b",     // zero width space
        "w1\xe2\x81\xa0",     // word joiner
        "w\u00ad1",           // soft hyphen
        "w\u061c1",           // Arabic letter mark
        "w\u180e1",           // Mongolian vowel separator
        "w\xf3\xa0\x81\x81",  // tag letter A
        "w1\u202ecba",        // right-to-left override
        "w1\xe2\x81\xa6",     // left-to-right isolate
        "\ufeffw1",           // byte order mark
        std::string(256, 'w'),
        std::string(1 << 20, 'w'),
    };
}

}  // namespace vanta::kel::testbed
