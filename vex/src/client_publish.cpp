#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vanta/kel/keys.hpp>
#include <vanta/kel/pipeline.hpp>
#include <vanta/kel/value_text.hpp>
#include <vanta/kel/vex/client.hpp>

#include "rules_document.hpp"
#include "rules_values.hpp"

namespace vanta::kel::vex {

namespace {

json republish_entry(const json& ch, const std::string& uid, const json& pipe, double id) {
    json e = json::object();
    e["id"] = id;
    e["ch_uid"] = uid;
    e["dest_addr"] = "127.0.0.1";
    e["dest_port"] = NIMBLE_RTMP_PORT;
    e["src_app"] = uid;
    e["dest_app"] = "liven";
    e["src_stream"] = pipe.at("name");
    e["dest_stream"] =
        "ch_" + python_text(ch.at("gid")) + "_" + python_text(pipe.at("name")) + ".stream";
    e["dest_app_params"] = "";
    e["dest_stream_params"] = "";
    e["dest_login"] = "";
    e["dest_password"] = "";
    e["auth_schema"] = "NONE";
    return e;
}

json abr_stream_entry(const std::string& uid, const json& pipe, int counter, int pipe_count,
                      bool audio_only) {
    // Audio PIDs follow every video PID, so no two elementary streams of the group share
    // one; for one or two pipes this is 258 + counter as the receivers know it.
    const int a_pid = 256 + std::max(pipe_count, 2) + counter;
    const bool no_video = pipe.at("vbitrate") == 0;
    json e = json::object();
    e["app"] = uid;
    e["name"] = pipe.at("name");
    e["stream"] = pipe.at("name");
    e["audio_group_id"] = "audio";
    e["pmt_pid"] = 7166 + counter;
    e["v_pid"] = 256 + counter;
    e["a_pid"] = a_pid;
    e["language"] = pipe.at("name");
    e["audio_only"] = !audio_only && no_video;
    e["default"] = !audio_only && pipe.at("name") == "por";
    e["autoselect"] = !audio_only && no_video;
    return e;
}

// The SRT sender's bandwidth cap: the pipes' bit rates, summed pipe by pipe and grown by a
// fifth at every pipe (the factor compounds; it only over-states the cap). A channel whose
// cap is beyond every number is refused.
double bandwidth_cap(const std::string& uid, json& pipes) {
    double cap = 0;
    for (auto& pipe : pipes) {
        const json& p = rules::mapping(pipe, "pipe");
        cap = (cap + rules::number_of(p.at("vbitrate"), "vbitrate") +
               rules::number_of(p.at("abitrate"), "abitrate")) *
              1.2;
    }
    if (!std::isfinite(cap))
        throw std::invalid_argument("channel " + uid +
                                    ": the bit rates of its pipes add up beyond any number");
    return cap;
}

// The ABR group of the channel: one stream per pipe, in pipe order.
json abr_streams(const std::string& uid, const json& pipes, bool audio_only) {
    json streams = json::array();
    int counter = 0;
    const int pipe_count = static_cast<int>(pipes.size());
    for (const auto& pipe : pipes) {
        ++counter;
        streams.push_back(abr_stream_entry(uid, pipe, counter, pipe_count, audio_only));
    }
    return streams;
}

// The protocols the channel's application serves: RTMP, then those its pack turns on.
json served_protocols(const json& pack) {
    json protocols = json::array({"RTMP"});
    for (auto [flag, name] : {std::pair{"hls", "HLS"}, std::pair{"hlsts", "HLS_MPEGTS"},
                              std::pair{"hlsf", "HLS_FMP4"}, std::pair{"dash", "DASH"}}) {
        if (truthy(pack.at(flag))) protocols.push_back(name);
    }
    return protocols;
}

// The SRT sender of a channel whose pack turns SRT on: it listens on the pack's port and
// sends the ABR group `streams`, capped at `maxbw`.
json srt_sender(const std::string& uid, const json& pack, const json& pipes, double maxbw,
                const json& streams) {
    json sender = json::object();
    sender["id"] = uid;
    sender["ip"] = "0.0.0.0";
    sender["protocol"] = "srt";
    sender["port"] = pack.at("srt_port");
    sender["ttl"] = 1;
    sender["send_mode"] = "listen";
    sender["parameters"] = json::array(
        {json{{"name", "latency"}, {"value", "120"}},
         json{{"name", "maxbw"}, {"value", pipes.empty() ? "0" : rules::plain_real(maxbw)}}});
    sender["src"] = streams;
    for (const char* mux :
         {"mux_rate", "mux_delay", "max_mux_delay", "max_cbr_buffer", "start_cbr_buffer"}) {
        auto it = pack.find(mux);
        if (it != pack.end() && *it != 0) sender[mux] = *it;
    }
    return sender;
}

// The channel's RTMP application, serving `protocols`.
json rtmp_app(const json& ch, const std::string& uid, const json& pack, json protocols) {
    const bool vex2 = ch.at("packetizer") == "vex2";
    json app = json::object();
    app["app"] = uid;
    app["login"] = "";
    app["password"] = "";
    app["duration"] = vex2 ? pack.at("duration") : json(6);
    app["chunk_count"] = vex2 ? pack.at("window") : json(6);
    app["dash_template"] = "TIME";
    app["protocols"] = std::move(protocols);
    return app;
}

}  // namespace

void VEXClient::clean(const std::string& uid) {
    document_->sync().at("RtmpSettings")["interfaces"] =
        json::array({json{{"ip", "0.0.0.0"}, {"port", NIMBLE_RTMP_PORT}}});
    document_->take_out(uid);
}

void VEXClient::publish_into_rules(json& ch) {
    load();
    const std::string uid = ch.at("uid").get<std::string>();
    clean(uid);
    if (!truthy(ch.at("live"))) return;

    json& pipes = rules::list_member(ch, "pipes");
    const json& pack = ch.at("pack");
    // Refused before the store or the rules file is touched.
    const double maxbw = bandwidth_cap(uid, pipes);

    // The slot keys' commands go out together once the channel's inputs are assigned, in
    // the order they were made; a failure half-way still sends those made before it.
    std::vector<Command> slots;
    try {
        clear_input_slots(uid, pipes, slots);
        assign_inputs(ch, uid, pipes, pack, slots);
    } catch (...) {
        try {
            if (!slots.empty()) send_together(*broker, slots);
        } catch (const std::exception&) {
            // The publication's own failure is the one reported.
        }
        throw;
    }
    send_together(*broker, slots);
    const bool audio_only = add_outputs(ch, uid, pipes);

    json streams = abr_streams(uid, pipes, audio_only);
    document_->append(RulesDocument::ABR,
                      json{{"app", uid}, {"stream", "a"}, {"order", "ASC"}, {"streams", streams}});
    json protocols = served_protocols(pack);
    if (truthy(pack.at("srt")))
        document_->append(RulesDocument::SENDERS, srt_sender(uid, pack, pipes, maxbw, streams));
    document_->append(RulesDocument::APPS, rtmp_app(ch, uid, pack, std::move(protocols)));
    document_->append(RulesDocument::ORIGIN_APPS, json{{"name", uid}});
}

void VEXClient::clear_input_slots(const std::string& uid, json& pipes,
                                  std::vector<Command>& commands) {
    for (auto& pipe : pipes) {
        rules::mapping(pipe, "pipe")["ch_uid"] = uid;
        const std::string name = python_text(pipe.at("name"));
        commands.push_back(
            {"DEL", keys::pipe_field(uid, name, "vin"), keys::pipe_field(uid, name, "ain")});
    }
}

void VEXClient::assign_inputs(json& ch, const std::string& uid, json& pipes, const json& pack,
                              std::vector<Command>& commands) {
    auto assign = [&](json& pipe, const json& stream, const char* input_field, const char* pid,
                      const char* slot) {
        json entry = input(stream, pack);
        const std::string id = python_text(entry.at("id"));
        const std::string label = PROTOCOLS.at(entry.at("protocol").get<std::string>());
        pipe[input_field] = std::move(entry);
        pipe[pid] = stream.at(pid);
        commands.push_back({"MSET", keys::pipe_field(uid, python_text(pipe.at("name")), slot), id,
                            keys::input_field(id, "protocol"), label});
    };
    for (auto& stream : rules::list_member(ch, "in")) {
        rules::mapping(stream, "input stream")["ch_uid"] = uid;
        for (auto& pipe : pipes) {
            if (rules::names_contain(stream.at("vslot"), pipe.at("name"), "vslot"))
                assign(pipe, stream, "vinput", "vpid", "vin");
            if (rules::names_contain(stream.at("aslot"), pipe.at("name"), "aslot"))
                assign(pipe, stream, "ainput", "apid", "ain");
        }
    }
}

bool VEXClient::add_outputs(const json& ch, const std::string& uid, json& pipes) {
    const bool republish = ch.at("packetizer") == "vex";
    bool audio_only = true;
    double last_id = -std::numeric_limits<double>::infinity();
    for (auto& pipe : pipes) {
        if (rules::above_zero(pipe.at("vbitrate"), "vbitrate")) audio_only = false;
        pipe["output"] = output(pipe);
        if (republish) {
            // Ids stay distinct even when the clock does not move between two entries.
            double id = now();
            if (!(id > last_id))
                id = std::nextafter(last_id, std::numeric_limits<double>::infinity());
            last_id = id;
            document_->append(RulesDocument::REPUBLISHERS, republish_entry(ch, uid, pipe, id));
        }
    }
    return audio_only;
}

}  // namespace vanta::kel::vex
