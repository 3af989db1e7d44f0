#include <vanta/kel/log.hpp>
#include <vanta/kel/tork/ep_client.hpp>
#include <vanta/kel/tork/metric_text.hpp>

namespace vanta::kel::tork {

namespace {

std::string base_url(const std::string& host, int port) {
    return "http://" + host + ":" + std::to_string(port) + ADAPTER_PATH;
}

}  // namespace

// url reads settings.host, so it must be initialized before settings_ takes over the contents of
// settings. Members are initialized in the order the class declares them, not in the order written
// here.
EPClient::EPClient(std::string name_, int port, int timeout_, bool verbose,
                   EPClientSettings settings)
    : name(std::move(name_)),
      url(base_url(settings.host, port)),
      settings_(std::move(settings)),
      path_(ADAPTER_PATH) {
    timeout = timeout_;
    epi_ = std::make_unique<http::Session>(settings_.host, port, HEADERS, settings_.timeouts,
                                           settings_.max_body);
    if (verbose) log::set_level(log::Level::Debug);
}

std::string EPClient::channel_path(const std::string& ch_uid) const {
    return path_ + "/channels/" + http::encode_segment(ch_uid);
}

json EPClient::metrics() {
    return epi_->get(path_).json_body(metrics_source());
}

std::string EPClient::metrics_text() {
    return std::move(epi_->get(path_).body);
}

std::string EPClient::metrics_source() const {
    return name + " " + epi_->base() + path_;
}

void EPClient::publish(json& ch) {
    // Both are made before anything is sent: a record without uid, or without a JSON
    // form, fails here.
    const std::string path = channel_path(key_part(ch.at("uid"), "uid of the channel record"));
    const std::string body = dump_line(ch);
    const http::Response res = epi_->post(path, body);
    if (res.status >= 400)
        throw AdapterError(
            "POST " + epi_->base() + path + " answered " + std::to_string(res.status), res.status);
}

// A 404 counts as success, since the channel is gone either way; deleting twice is harmless.
void EPClient::delete_(const std::string& ch_uid) {
    const std::string path = channel_path(ch_uid);
    const http::Response res = epi_->del(path);
    if (res.status >= 400 && res.status != 404)
        throw AdapterError(
            "DELETE " + epi_->base() + path + " answered " + std::to_string(res.status),
            res.status);
}

std::unique_ptr<EPMonitor> EPClient::monitor() {
    return std::make_unique<EPMonitor>(*this, false, settings_.monitor);
}

}  // namespace vanta::kel::tork
