// The stream checker: an endless cycle over the media server's status documents that
// stores per-stream and per-input metrics, measures segment timing of one application per
// cycle, checks audio/video and sequence synchronisation (with reload-based recovery for
// forgiving channels), probes idle pull-based inputs and records every channel's health.
// Its settings and entry points; the steps of a cycle are the library's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vanta/kel/http.hpp>
#include <vanta/kel/pool.hpp>
#include <vanta/kel/store.hpp>
#include <vanta/kel/vex/constants.hpp>
#include <vanta/kel/vex/timing.hpp>

namespace vanta::kel::vex {

// Settings of one checker; the defaults are the production addresses.
struct CheckerSettings {
    StoreSettings store;                // main store, 127.0.0.1:6371
    StoreSettings store_b8;             // second store (see b8_store_settings)
    NimbleApi api;                      // management API (and its reload time-out)
    std::string hls_host{NIMBLE_HOST};  // HLS origin
    int hls_port = NIMBLE_HLS_PORT;
    std::size_t hls_max_body = http::DEFAULT_MAX_BODY;  // of a playlist
    std::string ffprobe = "ffprobe";                    // looked up on PATH
    std::chrono::milliseconds srt_stats_timeout{SRT_STATS_TIMEOUT};
    std::chrono::milliseconds management_timeout{MANAGEMENT_TIMEOUT};
    std::chrono::milliseconds segment_probe_timeout{SEGMENT_PROBE_TIMEOUT};  // ffprobe of a segment
    std::size_t pool_size = WorkerPool::default_size();
    // Every pause of the checker goes through here; empty means a real sleep.
    std::function<void(std::chrono::milliseconds)> sleeper;

    CheckerSettings();
};

// 127.0.0.1:6378 with the password of KEL_B8_PASSWORD (no password when it is unset, so
// the store refuses the first command).
StoreSettings b8_store_settings();
// A new second-store connection; nothing is sent until its first command.
std::shared_ptr<Store> build_broker_b8();

class CheckerSteps;

class VEXChecker {
public:
    explicit VEXChecker(bool verbose = false, CheckerSettings settings = {});
    ~VEXChecker();
    VEXChecker(const VEXChecker&) = delete;
    VEXChecker& operator=(const VEXChecker&) = delete;

    // Makes a checker and runs its cycle in the calling thread; does not return.
    static void run(bool verbose = false, CheckerSettings settings = {});
    // A thread running `run` with verbose false. Nothing leaves the thread's body: a
    // failure that ends the checker is logged and ends the thread.
    static std::thread thread(CheckerSettings settings = {});

    // "checker starting", the two store connections, target -1, then the cycle for ever.
    void start();
    // The beginning of `start` without the loop, for running cycles one at a time.
    void prepare();
    // One cycle: the guarded steps, the pause after a failure, the pause of every cycle.
    void cycle();

    int target() const { return target_; }
    const CheckerSettings& settings() const;
    const std::shared_ptr<Store>& broker() const { return broker_; }
    const std::shared_ptr<Store>& broker_b8() const { return broker_b8_; }
    // The steps of the cycle, for running them one at a time; declared in the library's
    // private header.
    CheckerSteps& steps() { return *steps_; }

private:
    std::shared_ptr<Store> broker_;
    std::shared_ptr<Store> broker_b8_;
    int target_ = -1;
    // Last, so that it goes first: its pool finishes its tasks while everything they use
    // still exists.
    std::unique_ptr<CheckerSteps> steps_;
};

}  // namespace vanta::kel::vex
