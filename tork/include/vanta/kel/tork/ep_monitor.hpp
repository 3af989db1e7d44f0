// The thread that watches one endpoint adapter: it polls the adapter's metrics for ever,
// mirrors every live channel's stream metrics into the main store and records each live
// channel's health.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vanta/kel/json.hpp>
#include <vanta/kel/store.hpp>

namespace vanta::kel::tork {

class EPClient;
class ChannelVerdict;

// Every pause of the monitor goes through one of these.
using Sleeper = std::function<void(std::chrono::seconds)>;

struct MonitorSettings {
    StoreSettings store;  // the main store
    Sleeper sleeper;      // empty: sleeps for real
    // Makes the monitor's store connection; empty: build_broker(store).
    std::function<std::shared_ptr<Store>(const StoreSettings&)> broker_factory;
    // For tests and benchmarks: `run` returns after this many passes of its loop (start
    // attempts and cycles). 0, the product's value: for ever.
    std::size_t max_cycles = 0;
};

class EPMonitor {
public:
    // Does not start the thread. `epc` must outlive the monitor. With `verbose` the
    // process-wide logger goes to DEBUG.
    explicit EPMonitor(EPClient& epc, bool verbose = false, MonitorSettings settings = {});
    // Waits for a started thread. That thread only ends when a cycle limit is set, so a
    // started monitor without one must live as long as the process (as the server's do).
    ~EPMonitor();
    EPMonitor(const EPMonitor&) = delete;
    EPMonitor& operator=(const EPMonitor&) = delete;

    // Runs `run` in a new thread, once.
    void start();
    // Waits for the thread that `start` made.
    void join();

    // The thread body: opens the store connection, then one cycle after the other for
    // ever. No exception leaves it.
    void run();

    // One cycle: fetch the metrics, raise the endpoint notice when there are no channels,
    // one channel pass per channel (the store writes of a few hundred channels sent
    // together), then the pauses. Failures of the cycle are logged and
    // end it early.
    void cycle();

    // The passes of a list of channels, as a cycle makes them: the store writes and health
    // reports of a few hundred channels go out together. A failure that a pass does not
    // absorb reaches the caller once the channels before it are recorded.
    void _process_channels(const json& channels);

    // One channel pass with its own failure handling; a failure that it does not absorb
    // (a channel without uid) reaches the caller.
    void _process_channel(const json& ch);

    // The monitor's store connection, made on first use.
    Store& broker();

    EPClient& epc;

private:
    class Batch;
    class Runs;
    // No channel in the adapter's document: the notice that says so, then the idle pause.
    void none_configured();
    // Queues one channel's pass, with the failure handling of `_process_channel`.
    void _queue_channel(const json& ch, Batch& batch);
    void _channel_pass(const json& ch, Batch& batch);
    void _mirror_input(const json& stream, int index, Batch& batch);
    void _mirror_pipe(const std::string& uid, const json& pipe, ChannelVerdict& verdict,
                      Batch& batch);
    void _pause(std::chrono::seconds d);
    bool _more();

    MonitorSettings settings_;
    std::shared_ptr<Store> broker_;
    std::thread thread_;
    std::size_t passes_ = 0;
};

}  // namespace vanta::kel::tork
