// The events that have arrived and wait for the event loop.
//
// They are handed out in arrival order, but for two things that keep each channel's own
// events in their order:
// - a channel notice takes the place of its channel's notice that waits last for that
//   channel (handling the earlier one and then the later one gives what handling the
//   later one gives: the core API is read at handling time);
// - an error event goes ahead of every waiting event of other channels, with the events of
//   its own channel that wait before it, so that a failing channel is switched at once
//   however many notices wait.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vanta/kel/broker.hpp>
#include <vanta/kel/maes/event_kind.hpp>
#include <vector>

namespace vanta::kel::maes {

class WaitingEvents {
public:
    // One that arrived; `round` tells apart those that arrived before and after a point.
    void add(const qim::Event& event, unsigned round = 0);

    struct Next {
        qim::Event event;
        unsigned round = 0;
        bool urgent = false;  // an error event, or one that was put ahead with it
    };
    // Takes the first waiting one.
    Next take();

    bool empty() const { return urgent_.empty() && waiting_.empty(); }
    std::size_t size() const { return urgent_.size() + waiting_.size(); }
    // The earliest round of those waiting (none waiting: 0).
    unsigned oldest_round() const;
    // Whether an event of the channel `uid` waits.
    bool waits_for(const std::string& uid) const { return by_uid_.count(uid) != 0; }

private:
    // How an entry is ordered: a channel's notice or error, or any other event.
    enum class Kind { Other, Notice, Error };
    struct Entry {
        qim::Event event;
        unsigned round;
        Kind kind;
        std::string uid;
    };
    using Entries = std::list<Entry>;
    using Position = std::pair<Entries*, Entries::iterator>;

    Entries urgent_;
    Entries waiting_;
    // For every uid, where its waiting events are, in their order.
    std::unordered_map<std::string, std::vector<Position>> by_uid_;
    std::map<unsigned, std::size_t> rounds_;  // round -> how many of it wait
    void count(unsigned round, bool added);
};

}  // namespace vanta::kel::maes
