/*
 * Sorts a bus event by its reply type first, then by substrings of its channel name, so the loop's
 * dispatch and the queue of waiting events judge an event alike.
 */
#include <vanta/kel/maes/event_kind.hpp>

namespace vanta::kel::maes {

std::string name_after_last_colon(const std::string& channel) {
    auto pos = channel.rfind(':');
    // Without a colon the whole text is the name; a trailing colon gives an empty name.
    return pos == std::string::npos ? channel : channel.substr(pos + 1);
}

Classified classify(const qim::Event& event) {
    if (event.type == "psubscribe") return {EventKind::Confirmation, std::string()};
    if (event.type != "pmessage" && event.type != "message") return {};
    const std::string& channel = event.channel;
    if (channel.find("sv:debug") != std::string::npos) return {EventKind::Debug, std::string()};
    const auto kind = channel.find("sv:notice:ep") != std::string::npos ? EventKind::EndpointNotice
                      : channel.find("sv:error") != std::string::npos   ? EventKind::ChannelError
                                                                        : EventKind::ChannelNotice;
    return {kind, name_after_last_colon(channel)};
}

}  // namespace vanta::kel::maes
