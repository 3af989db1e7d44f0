#include <chrono>
#include <iostream>
#include <vanta/kel/atomic_file.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/value_text.hpp>
#include <vanta/kel/vex/client.hpp>
#include <vanta/kel/vex/reload_request.hpp>

#include "deferral.hpp"
#include "rules_document.hpp"
#include "rules_file.hpp"
#include "rules_values.hpp"

namespace vanta::kel::vex {

namespace {

// What a JSON document that is not a rules document holds, for the log.
const char* kind_of(const json& doc) {
    if (doc.is_object()) return "an object without \"SyncResponse\"";
    if (doc.is_array()) return "an array";
    if (doc.is_string()) return "a string";
    if (doc.is_number()) return "a number";
    if (doc.is_boolean()) return "a boolean";
    return "null";
}

}  // namespace

VEXClient::VEXClient(VEXClientSettings settings)
    : settings_(std::move(settings)),
      document_(std::make_unique<RulesDocument>()),
      deferral_(std::make_unique<Deferral>()) {
    timeout = VEX_CLIENT_TIMEOUT;
    broker = build_broker(settings_.store);
    api = settings_.api.base();
}

VEXClient::~VEXClient() = default;

json& VEXClient::rules() {
    return document_->any_change();
}

const json& VEXClient::rules() const {
    return document_->get();
}

bool VEXClient::pending() const {
    return deferral_->pending();
}

double VEXClient::now() const {
    if (settings_.clock) return settings_.clock();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

void VEXClient::load() {
    if (deferral_->holding()) return;  // the held changes are not in the file yet
    const std::string& path = settings_.rules_path;
    if (document_->still_mine(path)) return;  // the document in hand
    const auto file = std::make_shared<const FileText>(rules::read_rules_file(path));
    if (document_->read_in_layout(file)) return;  // the usual file: one this client wrote
    const std::string_view text = file->view();

    json candidate;
    const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    if (blank) {
        // An empty file holds no channel that a fresh template could lose.
        log::error("fatal error parsing VEX conf");
    } else {
        try {
            candidate = rules::parse_rules_text(text);
        } catch (const std::exception& e) {
            log::error("fatal error parsing VEX conf");
            // Going on from the template would erase every other channel at the next save.
            throw RulesFileError("rules file " + path + " does not parse (" + e.what() +
                                 "); it is left as it is");
        }
    }
    if (candidate.is_object() && candidate.contains("SyncResponse")) {
        document_->read(std::move(candidate), file);
    } else {
        if (!blank)
            log::warning(
                "rules file {} holds {}, not a rules document; it is replaced by the "
                "template",
                path, kind_of(candidate));
        document_->replace(rules_template());
    }
}

void VEXClient::save() {
    auto report = [](const std::exception& e) {
        std::cout << e.what() << "\n"
                  << "vex is down?" << std::endl;
    };
    RulesText text = document_->text();
    try {
        write_file_atomic(settings_.rules_path, text.pieces);
    } catch (const std::exception& e) {
        document_->disown();
        report(e);
        throw;  // the channel operation did not take effect
    }
    document_->written(std::move(text));
    try {
        send_reload_request(settings_.api);
    } catch (const std::exception& e) {
        // The file is written and is what the media server loads next.
        report(e);
    }
}

void VEXClient::delete_(const std::string& uid) {
    hold(
        [&] {
            load();
            clean(uid);
        },
        HeldChange{true, std::string(), uid});
    if (!deferral_->deferring()) flush();
}

void VEXClient::publish(json& ch) {
    const auto uid = ch.is_object() ? ch.find("uid") : ch.end();
    hold([&] { publish_into_rules(ch); },
         HeldChange{false, dump_line(ch), uid != ch.end() ? text_or_json(*uid) : std::string()});
    if (!deferral_->deferring()) flush();
}

void VEXClient::defer() {
    deferral_->defer();
}

void VEXClient::flush() {
    const bool deferred = deferral_->end();
    if (!deferral_->pending()) {
        deferral_->let_go();
        return;
    }
    // Another writer may have changed the file while the changes were held: they are then
    // made again over what it wrote, as one at a time they would have been.
    if (deferral_->holding() && deferred &&
        !(deferral_->base_known() && document_->file_holds_last_text(settings_.rules_path)))
        start_again();
    take_document();
    try {
        save();
    } catch (...) {
        // The held changes stay: the next flush writes them.
        deferral_->let_go();
        throw;
    }
    deferral_->written();
}

void VEXClient::start_again() {
    deferral_->let_go();
    document_->disown();
}

void VEXClient::take_document() {
    while (!deferral_->holding()) {
        load();
        // The document's last text stays the text it starts from until the flush.
        deferral_->hold_document(document_->unchanged());
        const std::vector<HeldChange>& held = deferral_->held();
        std::size_t i = 0;
        try {
            for (; i < held.size(); ++i) redo(held[i]);
        } catch (const StoreError&) {
            // The store, not the file, failed: every held change is kept for the next try.
            start_again();
            throw;
        } catch (const std::exception& e) {
            // The file changed under the held changes so that this one no longer applies:
            // one at a time it would have failed. The others are made again without it.
            start_again();
            log::error("channel {}: its held {} no longer applies to the rules file: {}",
                       held[i].uid, held[i].removal ? "removal" : "publication", e.what());
            deferral_->drop(i);
        }
    }
}

void VEXClient::hold(const std::function<void()>& change, HeldChange held) {
    take_document();
    try {
        change();
    } catch (...) {
        // One at a time, a failed change would not have been saved: the next change starts
        // again from the file, with the changes held before this one made again.
        start_again();
        throw;
    }
    deferral_->keep(std::move(held));
}

void VEXClient::redo(const HeldChange& held) {
    if (held.removal) {
        load();
        clean(held.uid);
        return;
    }
    json record = parse_json(held.record, "a held publication");
    publish_into_rules(record);
}

}  // namespace vanta::kel::vex
