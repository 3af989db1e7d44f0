/*
 * Opens a connection, subscribes it in the constructor and lets take() drain it. Messages
 * published between two calls wait on the connection until the next take() reads them.
 */
#include "testbed/bus_listener.hpp"

#include <stdexcept>

namespace vanta::kel::testbed {

BusListener::BusListener(const StoreSettings& store, const std::string& pattern) : conn_(store) {
    // The subscription's confirmation is the command's reply.
    const Reply confirm = conn_.command({"PSUBSCRIBE", pattern});
    if (confirm.elements.size() != 3)
        throw std::runtime_error("no confirmation of the subscription to " + pattern);
}

std::vector<std::pair<std::string, std::string>> BusListener::take(
    std::chrono::milliseconds quiet) {
    std::vector<std::pair<std::string, std::string>> got;
    // `quiet` starts afresh with each read, so a steady stream of messages keeps the call going
    // for longer than `quiet` in total.
    while (auto reply = conn_.read(quiet)) {
        // pmessage, pattern, channel, message
        if (reply->elements.size() == 4)
            got.emplace_back(reply->elements[2].str, reply->elements[3].str);
    }
    return got;
}

}  // namespace vanta::kel::testbed
