// The media-server rules client: keeps the channels served by the media server in its
// rules file and has the media server reload that file.
//
// VEXClient's members are in vex/src/client*.cpp: client.cpp loading and saving the file,
// removal, publication and deferral; client_publish.cpp the channel's share of the
// document, taken out and put in; client_entries.cpp the input and output entries. Its
// private parts are in vex/src as well: rules_document*.{hpp,cpp} the document with its
// text and its indexes, deferral.hpp the changes held for the next flush. The rules-file
// helpers that are not members are in rules_*.cpp: rules_template.cpp the template,
// rules_parse.cpp the reader of the text, rules_file.{hpp,cpp} the file on disk,
// rules_values.{hpp,cpp} readings of record values.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vanta/kel/endpoint_client.hpp>
#include <vanta/kel/json.hpp>
#include <vanta/kel/store.hpp>
#include <vanta/kel/vex/broker.hpp>
#include <vanta/kel/vex/constants.hpp>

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

class RulesDocument;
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

    // The rules document of the last `load` with the changes of the channel operations
    // since. Changing it through this accessor is always safe: the next `load` reads the
    // file. A reference it gives stands until the next channel operation, which holds the
    // channel lists in a form of its own.
    json& rules();
    const json& rules() const;

    std::shared_ptr<Store> broker;
    std::string api;  // base address of the management API

private:
    double now() const;
    // `publish` without the save, in the steps below.
    void publish_into_rules(json& ch);
    // Marks each pipe as the channel's; the commands that remove its input slot keys from
    // the store go to `commands`.
    void clear_input_slots(const std::string& uid, json& pipes, std::vector<Command>& commands);
    // Gives each pipe the input entries of the input streams whose slots name it; the
    // commands that write the slot keys and the inputs' protocols go to `commands`.
    void assign_inputs(json& ch, const std::string& uid, json& pipes, const json& pack,
                       std::vector<Command>& commands);
    // Gives each pipe its output entry, and for a republishing channel a republish entry
    // in the rules; true when no pipe carries video.
    bool add_outputs(const json& ch, const std::string& uid, json& pipes);

    // Every publication and removal: made on the document in hand and held until a flush
    // writes it. When it fails, the next change starts again from the file with the held
    // changes made again, and the failure goes on to the caller.
    void hold(const std::function<void()>& change, HeldChange held);
    // Makes the document the file's with every held change made again, unless it is that
    // already; a held change that no longer applies to the file is dropped and logged, and
    // a failure of the store keeps every held change and goes on to the caller.
    void take_document();
    void redo(const HeldChange& held);
    // The next change starts again from the file, with the held changes made again.
    void start_again();

    VEXClientSettings settings_;
    // The document of the last `load` with the changes made since, its text and indexes.
    std::unique_ptr<RulesDocument> document_;
    std::unique_ptr<Deferral> deferral_;
};

}  // namespace vanta::kel::vex
