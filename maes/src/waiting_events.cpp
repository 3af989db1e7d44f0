/*
 * Queues events in two lists, urgent_ and waiting_, and take() empties the urgent one first. add()
 * keeps in by_uid_ the positions of each channel's queued entries in hand-out order, so a repeated
 * notice or an error finds them without a search. rounds_ counts queued entries per round; adding,
 * merging and taking all adjust it, so oldest_round() just reads the first key.
 */
#include <stdexcept>
#include <vanta/kel/maes/event_loop.hpp>
#include <vanta/kel/maes/waiting_events.hpp>

namespace vanta::kel::maes {

void WaitingEvents::count(unsigned round, bool added) {
    if (added) {
        ++rounds_[round];
        return;
    }
    // A round whose count reaches zero is erased, or oldest_round() would report one with nothing
    // left waiting.
    auto it = rounds_.find(round);
    if (it != rounds_.end() && --it->second == 0) rounds_.erase(it);
}

void WaitingEvents::add(const qim::Event& event, unsigned round) {
    count(round, true);
    Classified c = classify(event);
    // Only a channel event with a uid is merged or put ahead.
    const Kind kind = !c.channel_event() || c.name.empty() ? Kind::Other
                      : c.kind == EventKind::ChannelError  ? Kind::Error
                                                           : Kind::Notice;
    if (kind == Kind::Other) {
        waiting_.push_back(Entry{event, round, kind, std::string()});
        return;
    }
    const std::string& uid = c.name;
    auto& positions = by_uid_[uid];
    // Only the channel's last entry can be replaced: after n:a, e:a a further n:a is appended, as
    // the error stands between.
    if (kind == Kind::Notice && !positions.empty() &&
        positions.back().second->kind == Kind::Notice) {
        count(positions.back().second->round, false);
        positions.back().first->erase(positions.back().second);
        positions.pop_back();
    }
    if (kind == Kind::Error) {
        // The channel's waiting events, then the error, go after those already put ahead.
        for (auto& [list, it] : positions) {
            if (list == &urgent_) continue;
            // Splicing keeps the iterator valid, so only the list stored beside it changes.
            urgent_.splice(urgent_.end(), *list, it);
            list = &urgent_;
        }
        urgent_.push_back(Entry{event, round, kind, uid});
        positions.emplace_back(&urgent_, std::prev(urgent_.end()));
        return;
    }
    waiting_.push_back(Entry{event, round, kind, uid});
    positions.emplace_back(&waiting_, std::prev(waiting_.end()));
}

WaitingEvents::Next WaitingEvents::take() {
    const bool urgent = !urgent_.empty();
    Entries& from = urgent ? urgent_ : waiting_;
    if (from.empty()) throw std::logic_error("no event is waiting");
    Entry entry = std::move(from.front());
    from.pop_front();
    count(entry.round, false);
    if (entry.kind != Kind::Other) {
        // A channel's first waiting event is the one handed out first.
        auto found = by_uid_.find(entry.uid);
        auto& positions = found->second;
        // This position pointed at the entry just popped and must not outlive it.
        positions.erase(positions.begin());
        if (positions.empty()) by_uid_.erase(found);
    }
    return Next{std::move(entry.event), entry.round, urgent};
}

unsigned WaitingEvents::oldest_round() const {
    return rounds_.empty() ? 0 : rounds_.begin()->first;
}

}  // namespace vanta::kel::maes
