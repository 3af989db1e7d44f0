// The media server's status documents, the input bit rates, the channels' pipe data and
// the stream tasks' HTTP sessions.
#include <algorithm>
#include <stdexcept>
#include <vanta/kel/keys.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/pipeline.hpp>
#include <vanta/kel/value_text.hpp>

#include "checker_steps.hpp"

namespace vanta::kel::vex {
namespace {

// One plain GET of the management API, on a connection of its own and without headers of
// ours; the document, or `replacement` when there is no answer or the body is not JSON
// (said at DEBUG).
json fetch_document(const NimbleApi& api, const std::string& path,
                    std::chrono::milliseconds timeout, json replacement) {
    try {
        http::Session session(api.host, api.port, {}, http::Timeouts{timeout, timeout},
                              api.max_body);
        auto response = session.get(api.path + path);
        return response.json_body("media server " + api.path + path);
    } catch (const json::exception& e) {
        log::debug(e.what());
        return replacement;
    } catch (const std::exception&) {
        return replacement;
    }
}

// Takes out of `list` the entries whose `app` is not a valid uid, one WARNING line each.
// Entries without `app`, and a `list` that is not a list, are left for the cycle to judge.
void drop_bad_apps(json* list, std::string_view source) {
    if (list == nullptr || !list->is_array()) return;
    auto& entries = list->get_ref<json::array_t&>();
    auto refused = [&](const json& entry) {
        if (!entry.is_object()) return false;
        const auto app = entry.find("app");
        return app != entry.end() && !keys::accept_uid(text_or_json(*app), source);
    };
    entries.erase(std::remove_if(entries.begin(), entries.end(), refused), entries.end());
}

}  // namespace

InputStatus CheckerSteps::_fetch_input_status() {
    InputStatus docs;
    docs.input_srt = fetch_document(settings_.api, "/srt_receiver_stats",
                                    settings_.srt_stats_timeout, json::object());
    docs.input_status = fetch_document(settings_.api, "/mpeg2ts_status",
                                       settings_.management_timeout, json::object());
    if (log::enabled(log::Level::Debug)) {
        log::debug(dump_indented(docs.input_srt, 4));
        log::debug(dump_indented(docs.input_status, 4));
    }
    return docs;
}

OutputStatus CheckerSteps::_fetch_output_status() {
    OutputStatus docs;
    docs.output_config = fetch_document(settings_.api, "/rtmp_settings",
                                        settings_.management_timeout, json::object());
    docs.output_status =
        fetch_document(settings_.api, "/rtmp_status", settings_.management_timeout, json::array());
    if (log::enabled(log::Level::Debug)) log::debug(dump_indented(docs.output_status, 4));
    drop_bad_apps(&docs.output_status, "the media server's output status");
    if (auto settings = docs.output_config.find("RtmpSettings");
        settings != docs.output_config.end() && settings->is_object()) {
        if (auto abr = settings->find("abr"); abr != settings->end())
            drop_bad_apps(&*abr, "the media server's output settings");
    }
    return docs;
}

void CheckerSteps::_update_incoming_bitrates(Store& broker, const json& input_status) {
    const json& cameras = input_status.at("Cameras");
    if (!cameras.is_array())
        throw std::invalid_argument("Cameras of the input status is not a list");
    std::vector<Command> writes;
    writes.reserve(cameras.size());
    try {
        for (const auto& camera : cameras) {
            const std::string id = text_or_json(camera.at("id"));
            if (!keys::accept_key_part("input id", id, "the media server's input status")) continue;
            auto bw = camera.find("bw");
            writes.push_back({"SET", keys::input_field(id, "bitrate"),
                              bw == camera.end() ? "0" : store_text(*bw, "bw"), "EX",
                              std::to_string(METRIC_TTL)});
        }
    } catch (const std::exception&) {
        // The entries before the failing one are written all the same.
        send_together(broker, writes);
        throw;
    }
    send_together(broker, writes);
}

std::vector<std::optional<std::string>> CheckerSteps::_load_pipe_data(Store& broker,
                                                                      const json& output_status) {
    if (output_status.empty()) return {};
    if (!output_status.is_array()) throw std::invalid_argument("the output status is not a list");
    std::vector<std::string> keys;
    keys.reserve(output_status.size());
    for (const auto& ch : output_status) keys.push_back(keys::pipes(text_or_json(ch.at("app"))));
    return broker.mget(keys);
}

std::shared_ptr<const json> CheckerSteps::_get_channel_pipes(
    Store& broker, const json& ch, const std::optional<std::string>& pipes) {
    if (pipes) {
        auto parsed = std::make_shared<const json>(parse_json(*pipes));
        if (parsed->is_null()) return nullptr;
        return parsed;
    }
    const std::string uid = text_or_json(ch.at("app"));
    // One request at a time: while the event loop has not handled the last one, asking
    // again would only have it publish the channel once more.
    const std::string marker = keys::refreshing(uid);
    auto taken =
        send_together(broker, {set_command(marker, "1", {.ex = REFRESH_PENDING_TTL, .nx = true})});
    if (taken.at(0).is_nil()) return nullptr;
    log::info(uid + ": refresh requested by VEX");
    // A request that no event loop received is not pending.
    if (broker.publish(keys::notice_event_channel(uid), "refresh") == 0) broker.del(marker);
    return nullptr;
}

std::unique_ptr<http::Session> CheckerSteps::_new_session() const {
    return std::make_unique<http::Session>(settings_.hls_host, settings_.hls_port, HEADERS,
                                           http::Timeouts{}, settings_.hls_max_body);
}

}  // namespace vanta::kel::vex
