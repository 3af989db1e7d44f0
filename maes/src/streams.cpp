/*
 * Prints one of the media server's two status documents, or points that server at a single camera,
 * depending on the switches given. At most one of these runs for a call. The camera path builds a
 * whole rules document, stores it at the rules path and then posts a reload; the status paths only
 * read.
 */
#include <iostream>
#include <vanta/kel/atomic_file.hpp>
#include <vanta/kel/maes/commands.hpp>
#include <vanta/kel/vex/client.hpp>

namespace vanta::kel::maes {

namespace {

void print_status(http::Session& manage, const StreamsSettings& settings, const char* document) {
    http::Response resp = manage.get(settings.manage_path + document);
    std::cout << dump_indented(parse_json(resp.body), 4) << "\n";
    std::cout.flush();
}

}  // namespace

json one_camera_rules(const std::string& camera_url) {
    json rules = vex::rules_template();
    // Only these two lists are replaced; the rest of the template stays. Both tracks name the
    // camera by the id "1" set here, so the ids must change together.
    json& sync = rules.at("SyncResponse");
    sync["Cameras"] = json::array({json{{"id", "1"}, {"url", camera_url}, {"protocol", "http"}}});
    sync["Streams"] = json::array({json{{"id", "1"},
                                        {"video", {{"cam", "1"}, {"pid", 0}}},
                                        {"audio", {{"cam", "1"}, {"pid", 0}}},
                                        {"app", "packetizer"},
                                        {"stream", "enc125"}}});
    return rules;
}

void run_streams(const Args& args) {
    run_streams(args, StreamsSettings{});
}

void run_streams(const Args& args, const StreamsSettings& settings) {
    // Plain requests: none of the program's own headers.
    http::Session manage(settings.manage_host, settings.manage_port, {}, settings.timeouts);
    // Incoming wins when both switches are set, and an empty uri matches no branch, so nothing is
    // sent.
    if (args.incoming) {
        print_status(manage, settings, "/mpeg2ts_status");
    } else if (args.outgoing) {
        print_status(manage, settings, "/rtmp_status");
    } else if (args.uri && !args.uri->empty()) {
        std::string url = "http://" + settings.camera_prefix + *args.uri + "/1.ts";
        // Replaced whole, like the rules client does, so the media server never reads a
        // half-written file.
        write_file_atomic(settings.rules_path, dump_indented(one_camera_rules(url), 4));
        manage.post(settings.manage_path + "/reload_config", "", "");
    }
}

}  // namespace vanta::kel::maes
