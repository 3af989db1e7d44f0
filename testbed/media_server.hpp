// Stand-in for the nimble media server: its management API under /manage and its HLS
// origin, each a real HTTP server of its own on the loopback address.
//
// Reload requests (POST /manage/reload_config) are answered as scripted (200 unless told
// otherwise; a status, a delay or a hang), counted, and at each one the rules file is
// copied as it is at that moment, as the media server would read it; only the copies of
// the last KEPT_SNAPSHOTS reloads are kept, so a long run holds a few files, not one per
// reload. The status documents
// and the HLS playlists and segments are scripted on `manage()` and `hls()` directly.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testbed/scripted_server.hpp"

namespace vanta::kel::testbed {

class MediaServerStandIn {
public:
    // Port 0 picks a free port; the end-to-end tests use the real ones (8077, 1923).
    explicit MediaServerStandIn(int manage_port = 0, int hls_port = 0);
    ~MediaServerStandIn();
    MediaServerStandIn(const MediaServerStandIn&) = delete;
    MediaServerStandIn& operator=(const MediaServerStandIn&) = delete;

    ScriptedServer& manage() { return manage_; }
    ScriptedServer& hls() { return hls_; }
    int manage_port() const { return manage_.port(); }
    int hls_port() const { return hls_.port(); }
    // "http://127.0.0.1:<port>/manage"
    std::string api_base() const;

    // The rules file that a reload reads.
    void rules_path(std::string path);
    // The answer to the next reload requests.
    void reload_answer(Answer answer);

    static constexpr std::size_t KEPT_SNAPSHOTS = 16;

    // Reload requests received so far.
    std::size_t reloads() const;
    // The rules file's content at each of the last (at most KEPT_SNAPSHOTS) reloads, in
    // order; no value when it could not be read then (missing file).
    std::vector<std::optional<std::string>> snapshots() const;

    // Stops both servers: from then on nothing listens.
    void stop();

private:
    Answer on_reload();

    ScriptedServer manage_;
    ScriptedServer hls_;
    mutable std::mutex mutex_;
    std::string rules_path_;
    Answer reload_answer_{200, "{\"status\": \"Ok\"}"};
    std::size_t reloads_ = 0;
    std::deque<std::optional<std::string>> snapshots_;
};

}  // namespace vanta::kel::testbed
