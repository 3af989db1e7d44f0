// The rules client's document: the JSON of the rules file, the text of the file it stands
// for, and the indexes that find entries in its long lists without reading them one by one.
//
// Every index is kept here and nowhere else: a lookup or a change of the lists that the
// indexes cover goes through this type, which reads a list entry by entry only where it has
// no index for it. Its members are in rules_document.cpp (the document and its text),
// rules_document_lookups.cpp (finding and appending entries, and the indexes that find
// them) and rules_document_take_out.cpp (taking a channel out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vanta/kel/json.hpp>
#include <vector>

namespace vanta::kel::vex {

class RulesDocument {
public:
    RulesDocument() = default;
    ~RulesDocument();
    RulesDocument(const RulesDocument&) = delete;
    RulesDocument& operator=(const RulesDocument&) = delete;

    const json& get() const { return doc_; }
    // The document for a change of any kind: every index is built anew at its next use.
    json& any_change();
    // Its `SyncResponse` for a change that leaves the entries of the indexed lists as they
    // are (appending to a list other than the camera and live-pull lists is fine).
    json& sync();

    // The document parsed from `text`, the file's text.
    void read(json&& document, std::string&& text);
    // A document that is not the text of the file.
    void replace(json&& document);
    // The text of the document in the rules file (indented by four spaces), in pieces.
    std::vector<std::string> text() const;
    // The file now holds `text`, which `text()` gave.
    void written(std::vector<std::string>&& text);
    // The file no longer holds the document's text, or may not: a write or a change failed.
    void disown() { unchanged_ = false; }
    // The document is the text of the file as it was read or written, unchanged since.
    bool unchanged() const { return unchanged_; }
    // Is the file still mine: it holds the document's text, and nothing has changed the
    // document since it was read from it or written to it. A `load` then keeps the
    // document instead of parsing megabytes anew.
    bool still_mine(const std::string& path) const;
    // The file holds the text the document was last read from or written as, whatever
    // changed the document since.
    bool file_holds_last_text(const std::string& path) const;

    // One of the two lists where input entries are found: entries are found through the
    // index while both lists are lists, and read one after another otherwise (failing
    // where those fail).
    class InputList {
    public:
        // The first entry whose id equals `id`.
        const json* find(const json& id) const;
        // The first camera whose url is `url` or whose ip and port are these.
        const json* find_address(const std::string& url, const std::string& ip,
                                 const std::string& port) const;
        // Appends `entry` and gives it back.
        json append(json entry);

    private:
        friend class RulesDocument;
        InputList(RulesDocument& doc, json& list, bool cameras, bool indexed)
            : doc_(doc), list_(list), cameras_(cameras), indexed_(indexed) {}
        RulesDocument& doc_;
        json& list_;
        bool cameras_, indexed_;
    };
    // The input lists of the document, for one lookup: brings the index up to date.
    class Inputs {
    public:
        // Fail as json::at does when the document has no such list.
        InputList cameras();
        InputList live_pulls();

    private:
        friend class RulesDocument;
        Inputs(RulesDocument& doc, json& sync, bool indexed)
            : doc_(doc), sync_(sync), indexed_(indexed) {}
        RulesDocument& doc_;
        json& sync_;
        bool indexed_;
    };
    Inputs inputs();

    // Appends the output entry `entry` to the output list, or merges it into the first
    // entry there with its id: keys of `entry` overwrite in place or are appended, the
    // others stay.
    void add_output(const json& entry);

    // Takes every entry of the channel `uid` out of the lists that hold channels' entries.
    void take_out(const std::string& uid);

private:
    // Every index is built anew at its next use.
    void drop_indexes();
    // Brings `index_` up to date with the two lists.
    void index_inputs(const json& cameras, const json& live_pulls);
    // The entry just appended to one of the two lists joins `index_`.
    void index_appended(bool in_cameras, const json& list);

    json doc_ = json::object();
    // The exact text of the rules file that `doc_` was read from or last written as; while
    // `unchanged_`, `doc_` stands for it.
    std::vector<std::string> text_;
    bool unchanged_ = false;

    // Where input entries are found in the camera and live-pull lists: built at the first
    // lookup after anything else changed the document, then kept up to date by the
    // lookups' appends and by `take_out`.
    struct InputIndex {
        bool valid = false;
        std::size_t cameras = 0, live_pulls = 0;  // the lists' lengths it stands for
        bool odd_ids = false;  // an id that cannot be indexed: ids are looked up one by one
        // Every entry has a number, rising along each list, that it keeps while entries
        // before it are taken out; the numbers of the lists' entries in order.
        std::vector<std::size_t> camera_numbers, live_pull_numbers;
        std::size_t next = 0;  // the number of the next entry appended
        // Numbers of the entries in the lists, by id, url, and ip with port.
        std::unordered_multimap<std::string, std::size_t> camera_ids, live_pull_ids, urls,
            addresses;
        // The entry at `pos` of one list is about to be taken out.
        void forget(bool in_cameras, const json& entry, std::size_t pos);
        // The entries of one list moved: entry i is now at to[i], or gone where to[i] is
        // the list's old length.
        void moved(bool in_cameras, const std::vector<std::size_t>& to);
    };
    InputIndex index_;
    // The owner of every entry of the lists `take_out` takes a channel out of (the member
    // it compares with the uid), one column per list in the order it cleans them, so that
    // a channel is found without reading every entry. Entries appended since are read at
    // the next `take_out`; `add_output` mends the owner of a stream entry it merges into.
    struct Owners {
        bool valid = false;
        std::unordered_map<std::string, std::uint32_t> numbers;  // an owner's text: its number
        std::vector<std::vector<std::uint32_t>> columns;         // 0: a member that is not text
        std::uint32_t number(const json& owner);
    };
    Owners owners_;
    // How many entries of the output list carry each id, over its first `covered` entries,
    // so that `add_output` reads the list for an id only where one is there.
    struct StreamIds {
        bool valid = false;
        bool odd = false;  // an id that cannot be counted: every lookup reads the list
        std::size_t covered = 0;
        std::unordered_map<std::string, std::size_t> counts;
        // Counts the entries appended since (all of them when not valid); `add_output`
        // calls it before each lookup.
        void cover(const json& list);
        // The entry is about to leave the list.
        void forget(const json& entry);
        bool may_hold(const json& id) const;
    };
    StreamIds stream_ids_;
};

}  // namespace vanta::kel::vex
