// A listener on a store's event bus: its own connection, subscribed to one channel pattern,
// that gives back the messages published since the last look.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vanta/kel/store.hpp>
#include <vector>

namespace vanta::kel::testbed {

class BusListener {
public:
    // Subscribed once the constructor returns: what is published afterwards is heard.
    explicit BusListener(const StoreSettings& store, const std::string& pattern = "ev:*");

    // (channel, message) of every message since the last call, in the order published: all
    // that arrives until `quiet` passes without another.
    std::vector<std::pair<std::string, std::string>> take(
        std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

private:
    Connection conn_;
};

}  // namespace vanta::kel::testbed
