// The rules client's document: the JSON of the rules file, the text of the file it stands
// for, and the indexes that find entries in its long lists without reading them one by one.
//
// The entries of the lists that hold channels' entries (cameras, outputs, live pulls, and
// the lists of the republish, SRT sender, ABR, RTMP application and HTTP origin settings)
// are held as their text in the rules file, not as JSON: a rules file of 10 000 channels
// is then held in about its own size instead of several times it, and a save writes those
// texts as they are. The rest of the document, its outline, stays JSON. An entry is read
// back as JSON only where a lookup needs it.
//
// A document whose lists are not all in place (a list missing, or not a list) is held as
// JSON whole, and read one entry after another, failing where those fail; once the lists
// are in place their entries are held as text again.
//
// Every index is kept here and nowhere else: a lookup or a change of the channel lists
// goes through this type. Its members are in rules_document.cpp (the document, its text
// and the entries' texts), rules_document_lookups.cpp (finding and appending entries, and
// the indexes that find them) and rules_document_take_out.cpp (taking a channel out).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vanta/kel/atomic_file.hpp>
#include <vanta/kel/json.hpp>
#include <vector>

#include "key_index.hpp"

namespace vanta::kel::vex {

// A text in pieces, written one after the other, and the strings that hold their bytes.
struct RulesText {
    std::vector<std::string_view> pieces;
    std::vector<std::shared_ptr<const void>> holders;
    std::size_t size() const;
};

class RulesDocument {
public:
    // The lists that hold channels' entries, in the order `take_out` cleans them.
    enum List : std::size_t {
        CAMERAS,
        STREAMS,
        LIVE_PULLS,
        REPUBLISHERS,
        SENDERS,
        ABR,
        APPS,
        ORIGIN_APPS,
        LIST_COUNT
    };

    // Where a channel list is: below `SyncResponse`, or below its `section` there; the
    // member of its entries that names their channel; the depth of its entries.
    struct Place {
        const char* section;
        const char* list;
        const char* owner;
        int depth;
    };
    static const std::array<Place, LIST_COUNT> PLACES;

    RulesDocument();
    ~RulesDocument();
    RulesDocument(const RulesDocument&) = delete;
    RulesDocument& operator=(const RulesDocument&) = delete;

    // The whole document: entries held as text are read back into it (and held as text
    // again at the next change of a channel).
    const json& get();
    // The whole document for a change of any kind.
    json& any_change();
    // Its `SyncResponse` for a change that leaves the channel lists alone: while their
    // entries are held as text, those lists are empty in it (`append` adds to them).
    json& sync();

    // The document of `text`, the file's text, read without building the channel lists'
    // entries as JSON, when the file is laid out as this document's text is (every file
    // this client wrote) and holds every channel list; false otherwise.
    bool read_in_layout(const std::shared_ptr<const FileText>& text);
    // The document parsed from `text`, the file's text.
    void read(json&& document, const std::shared_ptr<const FileText>& text);
    // A document that is not the text of the file.
    void replace(json&& document);
    // The text of the document in the rules file (indented by four spaces), in pieces.
    RulesText text();
    // The file now holds `text`, which `text()` gave.
    void written(RulesText&& text);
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

    // One of the two lists where input entries are found, through the index while the
    // entries are held as text, one after another otherwise.
    class InputList {
    public:
        // The first entry whose id equals `id`.
        std::optional<json> find(const json& id) const;
        // The first camera whose url is `url` or whose ip and port are these.
        std::optional<json> find_address(const std::string& url, const std::string& ip,
                                         const std::string& port) const;
        // Appends `entry` and gives it back.
        json append(json entry);

    private:
        friend class RulesDocument;
        InputList(RulesDocument& doc, json* plain, List list)
            : doc_(doc), plain_(plain), list_(list) {}
        RulesDocument& doc_;
        json* plain_;  // the list in a document held whole, or null
        List list_;
    };
    // The input lists of the document, for one lookup.
    class Inputs {
    public:
        // Fail as json::at does when the document has no such list.
        InputList cameras();
        InputList live_pulls();

    private:
        friend class RulesDocument;
        Inputs(RulesDocument& doc, json* plain_sync) : doc_(doc), plain_sync_(plain_sync) {}
        RulesDocument& doc_;
        json* plain_sync_;  // the SyncResponse of a document held whole, or null
    };
    Inputs inputs();

    // Appends `entry` to one of the channel lists; fails as json::at does when the
    // document has no such list.
    void append(List list, const json& entry);
    // Appends the output entry `entry` to the output list, or merges it into the first
    // entry there with its id: keys of `entry` overwrite in place or are appended, the
    // others stay.
    void add_output(const json& entry);

    // Takes every entry of the channel `uid` out of the channel lists.
    void take_out(const std::string& uid);

    // The lists whose entries are found by id (and the cameras by address too).
    static bool indexed(List list) {
        return list == CAMERAS || list == LIVE_PULLS || list == STREAMS;
    }
    // The hashes an entry is found by in the indexes of its list.
    struct Keys {
        bool id = false, odd_id = false;  // an id, and one that is not indexed
        std::uint64_t id_hash = 0;
        std::optional<std::uint64_t> url, address;
    };
    // The hashes of an entry of `list` from its members: whether it has an id, the id's hash
    // (none for an id that is not indexed), and its url, ip and port where they are text.
    static Keys keys_from(List list, bool has_id, std::optional<std::uint64_t> id,
                          std::optional<std::string_view> url, std::optional<std::string_view> ip,
                          std::optional<std::string_view> port);
    // The hash an entry is found by its id with, the same for two ids whenever they are
    // equal; none for an id that is not indexed.
    static std::optional<std::uint64_t> id_hash(const json& id);

private:
    RulesDocument& operator=(RulesDocument&&) = default;

    // The text of one entry, from the comma before it (where it has one) to its end.
    struct HeldList {
        std::vector<std::string_view> texts;
        // The number of the owner of each entry (the member `take_out` compares with the
        // uid): 0 for an owner that is not text, MISSING for an entry without one.
        std::vector<std::uint32_t> owners;
        std::size_t missing = 0;  // entries without an owner
        // Every entry has a number, rising along the list, that it keeps while entries
        // before it are taken out; the numbers of the entries in order.
        std::vector<std::size_t> numbers;
        std::size_t next = 0;  // the number of the next entry appended
        // Numbers of the entries by id (cameras, live pulls and outputs), by url and by ip
        // with port (cameras).
        bool odd_ids = false;  // an id that cannot be indexed: ids are looked up one by one
        KeyIndex ids, urls, addresses;
    };
    static constexpr std::uint32_t MISSING = UINT32_MAX;
    // The channel list `list` of the document's `sync`: fails as json::at does where it
    // is missing, and with std::invalid_argument where it is not a list.
    static json& list_in(json& sync, List list);
    // The same, or null.
    static json* find_list(json& sync, List list);

    // Holds the entries of the channel lists as text when every list is in place.
    void hold_if_in_place();
    // The entries of the channel lists, all in place, are held as text from now on.
    void hold();
    // The entries held as text are read back into the document.
    void unhold();
    // Nothing is held as text any more (the document's lists stay as they are).
    void drop_held();
    // Appends `entry` to the held list `list`.
    void keep(List list, const json& entry);
    // Appends the entry whose text is `text` (held already) and whose owner is `owner` to
    // the held list `list`, without indexing it; its number.
    std::size_t place(List list, std::string_view text, std::uint32_t owner);
    // The text of `entry` as an entry of `list`, held from now on.
    std::string_view keep_text(List list, const json& entry);
    // The number of the owner of `entry` in `list`, or MISSING.
    std::uint32_t owner_of(List list, const json& entry);
    // The text of the entry at `pos` of a held list, read back.
    json entry_at(List list, std::size_t pos) const;
    // The number of `owner`, given one if it has none.
    std::uint32_t owner_number(const json& owner);
    std::uint32_t owner_number(std::string_view owner);
    static Keys keys_of(List list, const json& entry);
    // Index keys of one entry, added to or taken out of its list's indexes.
    void index(List list, const Keys& keys, std::size_t number);
    void unindex(List list, const Keys& keys, std::size_t number);
    // The position in a held list of the entry numbered `number`.
    std::size_t position(List list, std::size_t number) const;
    // The position of the first entry of a held list that `by` gives for `hash` and that
    // `is(entry)` says is one, or the list's length.
    template <class Is>
    std::size_t first_of(List list, const KeyIndex& by, std::uint64_t hash, Is&& is) const;
    // The position of the first entry of a held list whose id equals `id`, or the list's
    // length.
    std::size_t find_id(List list, const json& id) const;
    // Lays the document's text out in pieces: `piece` is called with each piece in order,
    // and with the list and position of the entry it is the text of (or LIST_COUNT).
    template <class Piece>
    void lay_out(const std::string& outline, const std::vector<ListHole>& holes,
                 Piece&& piece) const;
    // Every held entry's text moves into `whole`, the document's text laid out as `lay_out`
    // gives it; the strings that held them are let go.
    void move_into(const std::shared_ptr<std::string>& whole, const std::string& outline,
                   const std::vector<ListHole>& holes);
    // The outline's text with its holes where the held lists go.
    std::string outline_text(std::vector<ListHole>& holes);
    // Room for `n` more bytes of held text.
    std::string& room(std::size_t n);

    json doc_ = json::object();  // whole, or its outline while `held_`
    bool held_ = false;
    std::array<HeldList, LIST_COUNT> lists_;
    // What holds the held entries' texts: the file's text they were read from, and strings;
    // new texts go at the end of `open_`, the last string, which is never let grow past its
    // capacity, so that no text moves.
    std::vector<std::shared_ptr<const void>> holders_;
    std::shared_ptr<std::string> open_;
    std::size_t held_bytes_ = 0;  // bytes of `holders_`
    std::size_t live_bytes_ = 0;  // bytes of the held entries' texts

    // The exact text of the rules file that the document was read from or last written
    // as; while `unchanged_`, the document stands for it.
    RulesText last_;
    bool unchanged_ = false;

    // The owners' texts and their numbers.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> owner_numbers_;
};

}  // namespace vanta::kel::vex
