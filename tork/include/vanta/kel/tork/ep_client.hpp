// Client of one endpoint adapter: fetches its metrics, posts a channel to it, deletes a
// channel from it, and hands out the adapter's monitor.
//
// One client is shared by two threads (the event loop publishes and deletes while the
// monitor polls the metrics); its HTTP session gives every request in flight a connection
// of its own, so both may call at any time.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vanta/kel/endpoint_client.hpp>
#include <vanta/kel/http.hpp>
#include <vanta/kel/json.hpp>
#include <vanta/kel/tork/constants.hpp>
#include <vanta/kel/tork/ep_monitor.hpp>

namespace vanta::kel::tork {

// The adapter answered, but with a failure status.
class AdapterError : public std::runtime_error {
public:
    AdapterError(const std::string& what, int status) : std::runtime_error(what), status(status) {}
    int status;
};

struct EPClientSettings {
    std::string host = ADAPTER_HOST;
    http::Timeouts timeouts{CONNECT_TIMEOUT, READ_TIMEOUT};
    std::size_t max_body = http::DEFAULT_MAX_BODY;
    MonitorSettings monitor;  // given to every monitor that `monitor()` makes
};

class EPClient : public EndpointClient {
public:
    // `timeout` (seconds) is kept for callers only; no request uses it. With `verbose`
    // the process-wide logger goes to DEBUG (and is never lowered again by the client).
    EPClient(std::string name, int port, int timeout, bool verbose = false,
             EPClientSettings settings = {});

    // The endpoint name ("wep", "fep"): prefix of the packetizer value of its channels and
    // last part of its endpoint notice channel.
    const std::string name;
    // "http://127.0.0.1:<port>/epi"
    const std::string url;

    http::Session& epi() { return *epi_; }
    const EPClientSettings& settings() const { return settings_; }

    // GET of the base URL; the body decoded as JSON, whatever the status.
    json metrics();
    // The same GET's body as it came, and what it is for the errors of reading it.
    std::string metrics_text();
    std::string metrics_source() const;
    // POST of the whole record as one-line JSON text to <url>/channels/<uid>. An answer
    // of 400 or above raises AdapterError naming the status.
    void publish(json& ch) override;
    // DELETE of <url>/channels/<uid>. An answer of 400 or above raises AdapterError,
    // except 404: the adapter does not have the channel, which is what a delete wants.
    void delete_(const std::string& ch_uid) override;

    // A new, unstarted monitor of this adapter.
    std::unique_ptr<EPMonitor> monitor();

    // "/epi/channels/<uid>", the uid percent-encoded as one path segment.
    std::string channel_path(const std::string& ch_uid) const;

private:
    EPClientSettings settings_;
    std::string path_;  // "/epi"
    std::unique_ptr<http::Session> epi_;
};

}  // namespace vanta::kel::tork
