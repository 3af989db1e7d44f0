// Stand-in for an endpoint adapter: a real HTTP server on the loopback address that
// answers GET /epi with a scripted metrics document (or a scripted failure) and POST and
// DELETE /epi/channels/<uid> with scripted statuses, and logs every request.
#pragma once

#include <chrono>
#include <string>
#include <vanta/kel/json.hpp>
#include <vector>

#include "testbed/scripted_server.hpp"

namespace vanta::kel::testbed {

class AdapterStandIn {
public:
    // port 0 picks a free port. Until scripted otherwise: a document without channels,
    // and 200 with an empty JSON object for every POST and DELETE of a channel.
    explicit AdapterStandIn(int port = 0);

    int port() const { return server_.port(); }
    std::string base() const { return server_.base(); }

    // GET /epi
    void metrics(const json& document, int status = 200);
    // An error status with a JSON body.
    void metrics_error(int status, const json& body);
    // Status 200 and an empty body.
    void metrics_empty();
    // Status 200 and a body that is not JSON.
    void metrics_text(const std::string& text);
    // Accepts the request and never answers (until the stand-in stops).
    void metrics_hang();
    // Answers after a delay.
    void metrics_delayed(const json& document, std::chrono::milliseconds delay);

    // The status of POST or DELETE /epi/channels/<uid> ("POST", "DELETE"); `uid` as the
    // adapter sees it, after percent-decoding.
    void channel_answer(const std::string& method, const std::string& uid, int status,
                        const std::string& body = "{}");
    // Status of every POST and DELETE of a channel that has no answer of its own (and of
    // any other route that is not scripted).
    void channel_default(int status, const std::string& body = "{}");

    // Every request so far: method, path as sent (percent-encoding kept), headers, body.
    std::vector<LoggedRequest> requests() const { return server_.requests(); }
    void clear_log() { server_.clear_log(); }
    ScriptedServer& server() { return server_; }
    void stop() { server_.stop(); }

private:
    ScriptedServer server_;
};

// The bodies of the POSTs of /epi/channels/<uid> that `server` received, parsed.
std::vector<json> channel_posts(const ScriptedServer& server, const std::string& uid);

// A metrics document with the given channels: {"channels": [...]}.
json metrics_document(const json& channels);

}  // namespace vanta::kel::testbed
