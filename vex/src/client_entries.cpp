#include <stdexcept>
#include <vanta/kel/vex/client.hpp>

#include "rules_document.hpp"
#include "rules_values.hpp"

namespace vanta::kel::vex {

namespace {

std::string uri_text(const json& stream) {
    const json& uri = stream.at("uri");
    if (!uri.is_string()) throw std::invalid_argument("uri is not text: " + dump_line(uri));
    return uri.get<std::string>();
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is not itself searched again.
    // `from` must not be empty: an empty text is found at each position and the loop would not
    // end.
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

enum class LivePull { Rtmp, Rtsp, Icecast };

json live_pull_entry(LivePull form, const json& stream, const json& pack) {
    const json& vslot = stream.at("vslot");
    const json& aslot = stream.at("aslot");
    // Icecast takes its stream name from the audio slots whatever the video slots hold. The other
    // forms prefer the first video slot and turn to the first audio slot when vslot is empty or
    // null.
    json name = form == LivePull::Icecast ? aslot.at(0) : truthy(vslot) ? vslot.at(0) : aslot.at(0);
    std::string uri = uri_text(stream);
    json idle_time = 0;
    if (truthy(pack.value("is_pull_based", json(false))))
        idle_time = pack.value("idle_time", json(0));

    json e = json::object();
    e["id"] = stream.at("id");
    e["app"] = stream.at("ch_uid");
    e["stream"] = std::move(name);
    switch (form) {
        case LivePull::Rtmp:
            e["urls"] = json::array({replace_all(uri, "wowz://", "rtmp://")});
            e["protocol"] = "RTMP";
            e["idle_time"] = std::move(idle_time);
            e["duration"] = 0;
            break;
        case LivePull::Rtsp:
        case LivePull::Icecast:
            e["urls"] = json::array({uri});
            e["protocol"] = form == LivePull::Rtsp ? "RTSP" : "ICECAST";
            e["duration"] = 0;
            e["idle_time"] = std::move(idle_time);
            break;
    }
    e["transmux"] = json::array();
    e["RtspSettings"] = json{{"mode", "TCP_UDP"}, {"http_proxy", ""}};
    return e;
}

json pull_srt_camera(const json& stream) {
    std::string uri = uri_text(stream);
    auto parts = rules::address_parts(uri);
    std::string port;
    if (parts.size() >= 3) {
        // The port ends at the first '?' or '/', so "9000?mode=caller" and "9000/path" both give
        // "9000". When neither occurs, find returns npos and substr keeps the whole text.
        port = parts[2].substr(0, parts[2].find('?'));
        port = port.substr(0, port.find('/'));
    }
    json parameters = json::array();
    for (auto& [name, value] : rules::query_parameters(uri)) {
        // The entry states its direction in receive_mode, which is always "pull" here, so a mode
        // given in the uri is not passed on as a parameter.
        if (name == "mode") continue;
        parameters.push_back(json{{"name", name}, {"value", value}});
    }
    json e = json::object();
    e["id"] = stream.at("id");
    e["ip"] = parts.size() >= 2 ? parts[1] : "";
    e["ch_uid"] = stream.at("ch_uid");
    e["receive_mode"] = "pull";
    e["port"] = port;
    e["protocol"] = "srt";
    e["parameters"] = std::move(parameters);
    return e;
}

std::string camera_protocol(const json& type, const std::string& uri) {
    // The prefix test also accepts https. A pulled type with another scheme falls through to the
    // empty protocol at the end.
    if ((type == "pulledmpts" || type == "pulled") && uri.starts_with("http")) return "http";
    if (type == "pushedmpts") return "udp";
    if (type == "pulledhls") return "hls";
    if (type == "pushedsrt") return "srt";
    return "";
}

// True for the protocols of live-pull entries, which name their own output.
bool is_live_pull(const json& entry) {
    const json& p = entry.at("protocol");
    return p == "RTMP" || p == "RTSP" || p == "ICECAST";
}

}  // namespace

json VEXClient::input(const json& stream, const json& pack) {
    RulesDocument::Inputs inputs = document_->inputs();
    const json& type = stream.at("type");

    auto live_pull = [&](LivePull form) -> json {
        RulesDocument::InputList streams = inputs.live_pulls();
        if (auto found = streams.find(stream.at("id"))) return std::move(*found);
        return streams.append(live_pull_entry(form, stream, pack));
    };

    if (type == "pulledrtmp") return live_pull(LivePull::Rtmp);
    std::string uri = uri_text(stream);
    if (uri.starts_with("wowz:") || uri.starts_with("rtmp:")) return live_pull(LivePull::Rtmp);
    if (type == "pulledrtsp") return live_pull(LivePull::Rtsp);
    if (type == "pulledshoutcast") return live_pull(LivePull::Icecast);

    RulesDocument::InputList cameras = inputs.cameras();
    if (type == "pulledsrt") {
        if (auto found = cameras.find(stream.at("id"))) return std::move(*found);
        return cameras.append(pull_srt_camera(stream));
    }

    std::string protocol = camera_protocol(type, uri);
    std::string ip, port;
    if (!uri.empty()) {
        auto parts = rules::address_parts(uri);
        if (parts.size() >= 2) ip = parts[1];
        if (parts.size() >= 3) port = parts[2];
        if (auto found = cameras.find_address(uri, ip, port)) return std::move(*found);
    }
    json e = json::object();
    e["id"] = stream.at("id");
    e["url"] = uri;
    e["ip"] = ip;
    e["port"] = port;
    e["protocol"] = protocol;
    e["ch_uid"] = stream.at("ch_uid");
    if (protocol == "udp" && !stream.at("miface").is_null()) {
        e["miface"] = stream.at("miface");
    } else if (type == "pushedsrt") {
        e["receive_mode"] = "push";
    }
    return cameras.append(std::move(e));
}

json VEXClient::output(const json& pipe) {
    const bool has_v = pipe.contains("vinput");
    const bool has_a = pipe.contains("ainput");
    if (!has_v && !has_a) return nullptr;
    if (has_v && is_live_pull(pipe.at("vinput"))) return nullptr;
    if (has_a && is_live_pull(pipe.at("ainput"))) return nullptr;

    json e = json::object();
    e["id"] = pipe.at("id");
    e["app"] = pipe.at("ch_uid");
    e["stream"] = pipe.at("name");
    if (has_v && rules::above_zero(pipe.at("vbitrate"), "vbitrate")) {
        e["video"] = json{{"cam", pipe.at("vinput").at("id")}, {"pid", pipe.at("vpid")}};
    }
    if (has_a && rules::above_zero(pipe.at("abitrate"), "abitrate")) {
        e["audio"] = json{{"cam", pipe.at("ainput").at("id")}, {"pid", pipe.at("apid")}};
    }

    document_->add_output(e);
    return e;
}

}  // namespace vanta::kel::vex
