/*
 * Builds the media server's status documents as JSON from plain values and puts them on the GET
 * routes of a ScriptedServer. Stream and group entries are built first, collected into a
 * StatusDocuments, and handed to serve_status(). The failure answers are just returned, and the
 * caller scripts them on a route. Nothing is stored here between calls.
 */
#include <testbed/media_server_hls.hpp>

namespace vanta::kel::testbed {
namespace {

Answer json_answer(int status, const json& body) {
    Answer answer;
    answer.status = status;
    answer.body = dump_line(body);
    return answer;
}

}  // namespace

json output_stream_entry(const OutputStream& stream) {
    json entry = json::object();
    if (!stream.strm.empty()) entry["strm"] = stream.strm;
    // A number has no empty value to mean "leave out", so a flag decides, and a bandwidth of 0 can
    // still be sent.
    if (stream.with_bandwidth) entry["bandwidth"] = stream.bandwidth;
    if (!stream.vcodec.empty()) entry["vcodec"] = stream.vcodec;
    if (!stream.acodec.empty()) entry["acodec"] = stream.acodec;
    if (!stream.protocol.empty()) entry["protocol"] = stream.protocol;
    return entry;
}

json output_application(const std::string& uid, const std::vector<OutputStream>& streams) {
    json entry = json::object();
    entry["app"] = uid;
    entry["streams"] = json::array();
    for (const auto& s : streams) entry["streams"].push_back(output_stream_entry(s));
    return entry;
}

json abr_group(const std::string& uid, const std::vector<std::string>& pipes,
               const std::string& member_app) {
    json group = json::object();
    group["app"] = uid;
    group["stream"] = "abr";
    group["streams"] = json::array();
    for (const auto& pipe : pipes) {
        json member = json::object();
        // For uid "u", pipe "p1" and no member_app, the member is {"app": "u", "stream": "p1",
        // "name": "p1"}.
        member["app"] = member_app.empty() ? uid : member_app;
        member["stream"] = pipe;
        member["name"] = pipe;
        group["streams"].push_back(member);
    }
    return group;
}

json output_settings(const std::vector<json>& groups) {
    json settings = json::object();
    settings["RtmpSettings"] = json::object();
    settings["RtmpSettings"]["abr"] = groups;
    return settings;
}

json input_status(const std::vector<Camera>& cameras) {
    json doc = json::object();
    doc["Cameras"] = json::array();
    for (const auto& c : cameras) {
        json entry = json::object();
        entry["id"] = c.id;
        if (!c.bw.is_null()) entry["bw"] = c.bw;
        doc["Cameras"].push_back(entry);
    }
    return doc;
}

void serve_status(ScriptedServer& manage, const StatusDocuments& documents) {
    // The texts are dumped here, so later changes to `documents` do not reach the server until the
    // next call. To break one route, script its failure answer after this call, which would
    // otherwise replace it.
    manage.script("GET", kInputStatusPath, json_answer(200, documents.input_status));
    manage.script("GET", kSrtStatsPath, json_answer(200, documents.srt_stats));
    manage.script("GET", kOutputSettingsPath, json_answer(200, documents.output_settings));
    manage.script("GET", kOutputStatusPath, json_answer(200, documents.output_status));
}

Answer error_answer(int status, const json& body) {
    return json_answer(status, body);
}

Answer not_json_answer() {
    Answer answer;
    // The status stays at the default 200, so a client gets past its status check and fails on
    // parsing.
    answer.body = "<html>not json</html>";
    answer.content_type = "text/html";
    return answer;
}

Answer hanging_answer() {
    Answer answer;
    answer.hang = true;
    return answer;
}

}  // namespace vanta::kel::testbed
