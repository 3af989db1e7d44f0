// The media-server rules client: keeps the channels served by the media server in its
// rules file and has the media server reload that file.
//
// VEXClient's members are in vex/src/client*.cpp: client.cpp loading and saving the file,
// removal, publication and deferral; client_publish.cpp the channel's share of the
// document; client_entries.cpp the input and output entries and their index;
// client_clean.cpp taking a channel out; vex/src/deferral.hpp holds the changes kept for the
// next flush. The rules-file helpers that are not members are
// in rules_*.cpp: rules_template.cpp the template, rules_parse.cpp the reader of the text,
// rules_file.{hpp,cpp} the file on disk, rules_values.{hpp,cpp} readings of record values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vanta/kel/endpoint_client.hpp>
#include <vanta/kel/json.hpp>
#include <vanta/kel/store.hpp>
#include <vanta/kel/vex/broker.hpp>
#include <vanta/kel/vex/constants.hpp>
#include <vector>

namespace vanta::kel::vex {

// A new rules document equal to the media server's template; every call returns an
// independent copy.
json rules_template();

// The rules file exists and holds text that is not JSON: it is left as it is.
class RulesFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct VEXClientSettings {
    std::string rules_path{RULES_CONF_PATH};
    NimbleApi api{};
    StoreSettings store{};  // the main store
    // Seconds since the Unix epoch with their fraction: the ids of republish entries.
    std::function<double()> clock;  // empty: the system clock
};

class Deferral;
struct HeldChange;

class VEXClient : public EndpointClient {
public:
    // Contacts neither the store nor the media server.
    explicit VEXClient(VEXClientSettings settings = {});
    ~VEXClient() override;

    // `rules` becomes the document in the rules file, or a new template when the file is
    // empty or holds no `SyncResponse`. A file that cannot be opened, or that holds text
    // that does not parse (logged as "fatal error parsing VEX conf"), fails the call and
    // leaves `rules` as it was.
    void load();
    // Takes every entry of the channel `uid` out of `rules` and resets the RTMP listeners.
    void clean(const std::string& uid);
    // Replaces the rules file with `rules` (indented by four spaces) and asks the media
    // server to reload it. Failures are printed on standard output followed by
    // "vex is down?"; a failed write then raises, a failed reload request does not.
    void save();
    // The input entry of one input stream record, found in `rules` or appended to it.
    json input(const json& stream, const json& pack);
    // The output entry of one pipe record (appended to or merged into `rules`), or null
    // for a pipe that needs none.
    json output(const json& pipe);
    // Removes the channel from the rules file and reloads the media server.
    void delete_(const std::string& uid) override;
    // Rewrites the channel's share of the rules file from the channel record, writes its
    // input slot keys, and reloads the media server. Fills the record's pipes and inputs.
    void publish(json& ch) override;
    // While deferred, publications and removals change the document in hand only, and
    // `flush` writes the rules file and reloads the media server once for all of them. The
    // outcome is that of doing them one at a time: a publication that fails leaves the
    // document as the ones before it made it, and a change another writer made to the file
    // meanwhile is kept (the held changes are then made again over it). A flush whose
    // write fails raises and keeps every held change, deferred or not: the next flush
    // (or publication, or removal) writes them with its own.
    void defer() override;
    void flush() override;
    bool pending() const override;

    const VEXClientSettings& settings() const { return settings_; }

    // The rules document of the last `load`, changed in place by the channel operations.
    // Changing it through this accessor is always safe: the next `load` reads the file.
    json& rules() {
        loaded_text_valid_ = false;
        index_.valid = false;
        owners_.valid = false;
        stream_ids_.valid = false;
        return rules_;
    }
    const json& rules() const { return rules_; }

    std::shared_ptr<Store> broker;
    std::string api;  // base address of the management API

private:
    double now() const;
    // `publish` without the save, in the steps below.
    void publish_into_rules(json& ch);
    // Marks each pipe as the channel's and removes its input slot keys from the store.
    void clear_input_slots(const std::string& uid, json& pipes);
    // Gives each pipe the input entries of the input streams whose slots name it, and
    // writes the slot keys and the inputs' protocols.
    void assign_inputs(json& ch, const std::string& uid, json& pipes, const json& pack);
    // Gives each pipe its output entry, and for a republishing channel a republish entry
    // in `sync`; true when no pipe carries video.
    bool add_outputs(const json& ch, const std::string& uid, json& pipes, json& sync);

    // Every publication and removal: made on the document in hand and held until a flush
    // writes it. When it fails, the next change starts again from the file with the held
    // changes made again, and the failure goes on to the caller.
    void hold(const std::function<void()>& change, HeldChange held);
    // Makes `rules_` the file's document with every held change made again, unless it is
    // that already; a held change that no longer applies to the file is dropped and logged.
    void take_document();
    void redo(const HeldChange& held);
    // The next change starts again from the file, with the held changes made again.
    void start_again();
    // `rules_` for a change that leaves the camera and live-pull lists alone (or keeps
    // `index_` up to date itself).
    json& rules_beside_inputs() {
        loaded_text_valid_ = false;
        return rules_;
    }
    // Brings `index_` up to date with the lists of `rules_`.
    void index_inputs(const json& cameras, const json& live_pulls);

    VEXClientSettings settings_;
    json rules_ = json::object();
    // The exact text of the rules file that `rules_` stands for, while nothing has changed
    // `rules_` since it was parsed from it or written as it. A `load` that finds the file
    // holding this text again keeps `rules_` instead of parsing megabytes anew: the
    // document is the same either way.
    std::vector<std::string> loaded_text_;  // the file's text as it was read or written
    bool loaded_text_valid_ = false;

    // The changes held for the next flush.
    std::unique_ptr<Deferral> deferral_;
    // Where `input` finds entries in the lists of `rules_`: built at its first call after
    // anything else changed `rules_`, then kept up to date by `input` and `clean`.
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
    // The owner of every entry of the lists `clean` takes a channel out of (the member it
    // compares with the uid), one column per list in the order it cleans them, so that a
    // channel is found without reading every entry. Entries appended since are read at the
    // next `clean`; `output` mends the owner of a stream entry it merges into.
    struct Owners {
        bool valid = false;
        std::unordered_map<std::string, std::uint32_t> numbers;  // an owner's text: its number
        std::vector<std::vector<std::uint32_t>> columns;         // 0: a member that is not text
        std::uint32_t number(const json& owner);
    };
    Owners owners_;
    // How many entries of the output list carry each id, over its first `covered` entries,
    // so that `output` reads the list for an id only where one is there.
    struct StreamIds {
        bool valid = false;
        bool odd = false;  // an id that cannot be counted: every lookup reads the list
        std::size_t covered = 0;
        std::unordered_map<std::string, std::size_t> counts;
        // Counts the entries appended since (all of them when not valid); `output` calls it
        // before each lookup.
        void cover(const json& list);
        // The entry is about to leave the list.
        void forget(const json& entry);
        bool may_hold(const json& id) const;
    };
    StreamIds stream_ids_;
};

}  // namespace vanta::kel::vex
