/*
 * Runs two servers and handles reload requests on the management one. Each reload passes through
 * on_reload, which records the rules file and returns the scripted answer. The mutex guards the
 * path, answer, count and copies shared by the test and the handler.
 */
#include "testbed/media_server.hpp"

#include <fstream>
#include <sstream>

namespace vanta::kel::testbed {

MediaServerStandIn::MediaServerStandIn(int manage_port, int hls_port)
    : manage_(manage_port), hls_(hls_port) {
    manage_.handle("POST", "/manage/reload_config",
                   [this](const LoggedRequest&) { return on_reload(); });
}

// The handler uses the mutex and the copies, which are destroyed before the servers, so both
// servers stop first.
MediaServerStandIn::~MediaServerStandIn() {
    stop();
}

std::string MediaServerStandIn::api_base() const {
    return manage_.base() + "/manage";
}

void MediaServerStandIn::rules_path(std::string path) {
    std::lock_guard lock(mutex_);
    rules_path_ = std::move(path);
}

void MediaServerStandIn::reload_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    reload_answer_ = std::move(answer);
}

std::size_t MediaServerStandIn::reloads() const {
    std::lock_guard lock(mutex_);
    return reloads_;
}

std::vector<std::optional<std::string>> MediaServerStandIn::snapshots() const {
    std::lock_guard lock(mutex_);
    return {snapshots_.begin(), snapshots_.end()};
}

Answer MediaServerStandIn::on_reload() {
    std::lock_guard lock(mutex_);
    // Stays without a value when no path is set or the file does not open; an empty file gives an
    // empty string.
    std::optional<std::string> copy;
    if (!rules_path_.empty()) {
        std::ifstream file(rules_path_, std::ios::binary);
        if (file.is_open()) {
            std::stringstream buf;
            buf << file.rdbuf();
            copy = buf.str();
        }
    }
    ++reloads_;
    snapshots_.push_back(std::move(copy));
    // The 17th reload drops the first copy, while reloads_ goes on to 17.
    if (snapshots_.size() > KEPT_SNAPSHOTS) snapshots_.pop_front();
    return reload_answer_;
}

void MediaServerStandIn::stop() {
    manage_.stop();
    hls_.stop();
}

}  // namespace vanta::kel::testbed
