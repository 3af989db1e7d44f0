// What the rules client holds back for its next flush: the changes made to its document and
// not yet written to the rules file, and what it knows of the document they were made on.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vanta::kel::vex {

// A change not yet written to the file, kept to be made again: a removal's uid, or the
// record of a publication as it came, in one line of text. Thousands wait at once in a
// burst, and a text is one block to free at the flush where a document is hundreds.
struct HeldChange {
    bool removal = false;
    std::string record;
    std::string uid;  // for a publication, its record's uid, for the log
};

class Deferral {
public:
    // From now on changes wait for a flush.
    void defer() { deferring_ = true; }
    // Ends the deferral; true when there was one.
    bool end() { return std::exchange(deferring_, false); }
    bool deferring() const { return deferring_; }

    // The document in hand is the file's with every held change made: a load keeps it.
    bool holding() const { return holding_; }
    // The document in hand has just been loaded and is about to get the held changes;
    // `base_known`: its text is the exact text of the file it starts from.
    void hold_document(bool base_known) {
        holding_ = true;
        base_known_ = base_known;
    }
    // The next change starts again from the file.
    void let_go() { holding_ = false; }
    // While holding: the document's last text is that of the file it started from.
    bool base_known() const { return base_known_; }

    const std::vector<HeldChange>& held() const { return held_; }
    bool pending() const { return !held_.empty(); }
    void keep(HeldChange change) { held_.push_back(std::move(change)); }
    // The held change at `i` no longer applies: it is not made again.
    void drop(std::size_t i) { held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i)); }
    // Every held change is in the file.
    void written() {
        held_.clear();
        holding_ = false;
    }

private:
    bool deferring_ = false;
    bool holding_ = false;
    bool base_known_ = false;
    std::vector<HeldChange> held_;
};

}  // namespace vanta::kel::vex
