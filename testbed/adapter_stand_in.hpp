// Stand-in for an endpoint adapter: a real HTTP server on the loopback address that
// answers GET /epi with a scripted metrics document (or a scripted failure) and POST and
// DELETE /epi/channels/<uid> with scripted statuses, and logs every request.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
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

// One adapter stand-in per row of a host's table of adapters (rows with a `name` and a
// `port`, as the supervisor's own), in the rows' order: each at its row's port, or each at
// a free port.
class AdapterStandIns {
public:
    enum class Ports { OfTheRows, Free };
    struct Named {
        std::string name;
        std::unique_ptr<AdapterStandIn> adapter;
    };

    template <class Rows>
    AdapterStandIns(const Rows& rows, Ports ports) {
        for (const auto& row : rows)
            add(std::string(row.name), ports == Ports::OfTheRows ? row.port : 0);
    }

    // The stand-in of the endpoint `name`; std::out_of_range naming it when there is none.
    AdapterStandIn& at(std::string_view name) const;
    std::size_t size() const { return adapters_.size(); }
    auto begin() const { return adapters_.begin(); }
    auto end() const { return adapters_.end(); }
    void clear_logs();

    // Points every entry of `by_name` (endpoint names to settings with a `port`, as the
    // supervisor keeps them) at the stand-in of its name.
    template <class SettingsByName>
    void aim(SettingsByName& by_name) const {
        for (auto& [name, settings] : by_name) settings.port = at(name).port();
    }

private:
    void add(std::string name, int port);
    std::vector<Named> adapters_;
};

// The bodies of the POSTs of /epi/channels/<uid> that `server` received, parsed.
std::vector<json> channel_posts(const ScriptedServer& server, const std::string& uid);

// A metrics document with the given channels: {"channels": [...]}.
json metrics_document(const json& channels);

}  // namespace vanta::kel::testbed
