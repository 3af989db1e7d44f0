// What an event of the loop's subscription is: decided once, by its type and the name of
// its channel, for the loop's dispatch and for the order of waiting events alike.
#pragma once

#include <string>
#include <vanta/kel/broker.hpp>

namespace vanta::kel::maes {

// The part of an event channel's name after its last colon: the uid or endpoint name.
std::string name_after_last_colon(const std::string& channel);

enum class EventKind {
    Confirmation,    // a subscription confirmed ("psubscribe")
    Debug,           // ...sv:debug: toggles the log level
    EndpointNotice,  // ...sv:notice:ep:<name>: an endpoint reports no channels
    ChannelError,    // ...sv:error...:<uid>
    ChannelNotice,   // any other message: ...sv:notice:ch:<uid>
    Other,           // a reply of any other type: not an event
};

struct Classified {
    EventKind kind = EventKind::Other;
    // The part of the channel's name after its last colon: the uid of a channel event, the
    // endpoint of a notice; empty for the other kinds.
    std::string name;
    bool channel_event() const {
        return kind == EventKind::ChannelError || kind == EventKind::ChannelNotice;
    }
};

// The tests go by substrings of the channel's name, in this order: "sv:debug",
// "sv:notice:ep", "sv:error"; what matches none is a channel notice.
Classified classify(const qim::Event& event);

}  // namespace vanta::kel::maes
