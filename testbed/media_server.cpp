/*
 * Runs a management and an HLS server side by side; a reload request on the first goes through
 * on_reload, which snapshots the rules file, counts the reload and returns the scripted answer.
 * One mutex guards the path, answer, count and snapshots, since requests and test code touch them
 * concurrently.
 */
#include "testbed/media_server.hpp"

#include <algorithm>
#include <fstream>

namespace vanta::kel::testbed {

MediaServerStandIn::MediaServerStandIn(int manage_port, int hls_port)
    : manage_(manage_port), hls_(hls_port) {
    manage_.handle("POST", "/manage/reload_config",
                   [this](const LoggedRequest&) { return on_reload(); });
}

MediaServerStandIn::~MediaServerStandIn() {
    // The handler uses members that are destroyed before the servers are, so both must stop first.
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
    std::optional<std::string> copy;
    if (!rules_path_.empty()) {
        // Read straight into the copy kept: a rules file of 10 000 channels is 120 MB.
        std::ifstream file(rules_path_, std::ios::binary | std::ios::ate);
        if (file.is_open()) {
            // The file was opened at its end, so tellg gives its size; a failed tellg returns -1,
            // which becomes 0.
            std::string text(static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0)),
                             '\0');
            file.seekg(0);
            file.read(text.data(), static_cast<std::streamsize>(text.size()));
            // Keeps only what was read: if 100 bytes shrank to 60 meanwhile, the copy has 60.
            text.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
            copy = std::move(text);
        }
    }
    ++reloads_;
    snapshots_.push_back(std::move(copy));
    // The 17th reload drops the first snapshot, while `reloads_` goes on to 17.
    if (snapshots_.size() > KEPT_SNAPSHOTS) snapshots_.pop_front();
    return reload_answer_;
}

void MediaServerStandIn::stop() {
    manage_.stop();
    hls_.stop();
}

}  // namespace vanta::kel::testbed
