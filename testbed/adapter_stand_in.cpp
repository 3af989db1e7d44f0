/*
 * Scripts a local HTTP server to play an endpoint adapter, and keeps several of them by name. The
 * metrics methods script the one GET route, while the channel methods set the answer for a single
 * method and uid, or the fallback for what is not scripted. Tests read the outcome back from the
 * request log, from which channel_posts picks and parses the POST bodies of one channel.
 */
#include "testbed/adapter_stand_in.hpp"

#include <stdexcept>

namespace vanta::kel::testbed {

namespace {
const std::string METRICS_PATH = "/epi";
const std::string CHANNELS_PATH = "/epi/channels/";

// An answer that HTTP allows no body for carries none, so that the connection stays
// readable for the next request.
Answer channel_reply(int status, const std::string& body) {
    const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
    return Answer{status, bodiless ? std::string() : body};
}
}  // namespace

std::vector<json> channel_posts(const ScriptedServer& server, const std::string& uid) {
    std::vector<json> out;
    // The log keeps paths as sent, so a uid with escaped characters must be given here in its
    // percent-encoded form, unlike in channel_answer.
    for (const auto& r : server.requests())
        if (r.method == "POST" && r.path == "/epi/channels/" + uid)
            out.push_back(parse_json(r.body));
    return out;
}

json metrics_document(const json& channels) {
    json doc = json::object();
    doc["channels"] = channels;
    return doc;
}

AdapterStandIn::AdapterStandIn(int port) : server_(port) {
    metrics(metrics_document(json::array()));
    channel_default(200);
}

void AdapterStandIn::metrics(const json& document, int status) {
    server_.script("GET", METRICS_PATH, Answer{status, dump_line(document)});
}

void AdapterStandIn::metrics_error(int status, const json& body) {
    server_.script("GET", METRICS_PATH, Answer{status, dump_line(body)});
}

void AdapterStandIn::metrics_empty() {
    server_.script("GET", METRICS_PATH, Answer{200, ""});
}

void AdapterStandIn::metrics_text(const std::string& text) {
    // The text goes out as it is, whereas metrics would turn a string into a quoted JSON string.
    server_.script("GET", METRICS_PATH, Answer{200, text, "text/plain"});
}

void AdapterStandIn::metrics_hang() {
    Answer a;
    a.hang = true;
    server_.script("GET", METRICS_PATH, a);
}

void AdapterStandIn::metrics_delayed(const json& document, std::chrono::milliseconds delay) {
    Answer a{200, dump_line(document)};
    a.delay = delay;
    server_.script("GET", METRICS_PATH, a);
}

void AdapterStandIn::channel_answer(const std::string& method, const std::string& uid, int status,
                                    const std::string& body) {
    server_.script(method, CHANNELS_PATH + uid, channel_reply(status, body));
}

void AdapterStandIn::channel_default(int status, const std::string& body) {
    server_.fallback(channel_reply(status, body));
}

AdapterStandIn& AdapterStandIns::at(std::string_view name) const {
    // The first match wins when two rows share a name.
    for (const Named& a : adapters_)
        if (a.name == name) return *a.adapter;
    throw std::out_of_range("no adapter stand-in named " + std::string(name));
}

void AdapterStandIns::clear_logs() {
    for (const Named& a : adapters_) a.adapter->clear_log();
}

void AdapterStandIns::add(std::string name, int port) {
    // Held by pointer, so references handed out by at() stay valid when the vector grows.
    adapters_.push_back({std::move(name), std::make_unique<AdapterStandIn>(port)});
}

}  // namespace vanta::kel::testbed
