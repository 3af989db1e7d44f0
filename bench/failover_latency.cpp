// Failover latency: from the PUBLISH of an error event to the endpoint adapter receiving
// the channel's POST, through the whole event loop (core-API fetches, the store's
// decisions, the adapter client), for a wep channel on a zero-latency core-API stand-in.
// Beside it, the floor: the same number of bare store round trips (PING) and bare HTTP
// requests to the same stand-ins, one after another.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>
#include <vanta/kel/broker.hpp>
#include <vanta/kel/http.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/maes/event_loop.hpp>
#include <vanta/kel/maes/server.hpp>
#include <vanta/kel/tork/ep_client.hpp>
#include <vanta/kel/vex/client.hpp>
#include <vector>

#include "testbed/adapter_stand_in.hpp"
#include "testbed/core_api.hpp"
#include "testbed/redis_server.hpp"

using namespace vanta::kel;
using Clock = std::chrono::steady_clock;

namespace {

long long info_field(testbed::RedisServer& redis, const std::string& section,
                     const std::string& field) {
    std::string text = redis.cmd({"INFO", section}).text().value_or("");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    }
    return 0;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    testbed::RedisServer redis;
    testbed::CoreApiStandIn core;
    testbed::AdapterStandIn wep_adapter;
    testbed::AdapterStandIn fep_adapter;

    testbed::CoreChannel ch = testbed::catalogue_channel("w1", 1, "wep", {1, 2, 3});
    core.put(ch);

    std::mutex m;
    std::condition_variable cv;
    std::size_t posted = 0;
    wep_adapter.server().on_request([&](const testbed::LoggedRequest& r) {
        if (r.method != "POST") return;
        std::lock_guard lock(m);
        ++posted;
        cv.notify_all();
    });

    tork::EPClient wep("wep", wep_adapter.port(), 30);
    tork::EPClient fep("fep", fep_adapter.port(), 60);
    vex::VEXClientSettings vs;
    vs.store = redis.settings();
    vex::VEXClient vexc(vs);

    maes::LoopSettings settings;
    settings.broker.store = redis.settings();
    settings.core_port = core.port();
    maes::EventLoop loop(settings, maes::endpoint_clients(&vexc, {&wep, &fep}));

    // The loop logs at INFO as in production; its lines go nowhere here.
    log::set_level(log::Level::Info);
    int saved_err = ::dup(2);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);

    std::atomic<bool> stop{false};
    std::thread runner([&] { loop.run([&] { return stop.load(); }); });
    while (redis.cmd({"PUBSUB", "NUMPAT"}).integer < 6)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    Store bench(redis.settings());
    const long long cmds0 = info_field(redis, "stats", "total_commands_processed");
    const long long reads0 = info_field(redis, "stats", "total_reads_processed");
    const std::size_t core0 = core.requests().size();
    std::vector<double> latencies;
    latencies.reserve(n);
    auto t_all = Clock::now();
    for (int i = 0; i < n; ++i) {
        bench.del("ch:w1:switching");  // the lock of the previous switch has run out
        auto t0 = Clock::now();
        bench.publish("ev:1:sv:error:ch:w1", "unhealthy");
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return posted >= static_cast<std::size_t>(i + 1); });
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    double total_s = std::chrono::duration<double>(Clock::now() - t_all).count();
    // The bench's own commands: DEL and PUBLISH per event, and the two INFO reads.
    const long long loop_cmds =
        info_field(redis, "stats", "total_commands_processed") - cmds0 - 2LL * n - 1;
    const long long loop_reads =
        info_field(redis, "stats", "total_reads_processed") - reads0 - 2LL * n - 2;
    const double core_per_event = static_cast<double>(core.requests().size() - core0) / n;
    stop = true;
    runner.join();

    // The floor: per event, as many bare round trips and requests, one after another.
    const double rt_per_event = static_cast<double>(loop_reads) / n;
    const int rts =
        static_cast<int>(rt_per_event + 0.5) + 1;  // + the PUBLISH that carries the event
    const int gets = static_cast<int>(core_per_event + 0.5);
    http::Session core_session("127.0.0.1", core.port());
    http::Session adapter_session("127.0.0.1", wep_adapter.port());
    std::vector<double> floors;
    floors.reserve(n);
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        for (int k = 0; k < rts; ++k) bench.command({"PING"});
        for (int k = 0; k < gets; ++k) core_session.get("/channels/w1");
        adapter_session.post("/epi/channels/w1", "{}");
        floors.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::dup2(saved_err, 2);

    const double p50 = percentile(latencies, 0.50), p99 = percentile(latencies, 0.99);
    const double f50 = percentile(floors, 0.50), f99 = percentile(floors, 0.99);
    std::printf("failover latency over %d error events (wep channel, PUBLISH -> adapter POST)\n",
                n);
    std::printf("  p50 %.1f us   p99 %.1f us   %.0f events/s\n", p50, p99, n / total_s);
    std::printf(
        "  per event: %.2f store round trips (%.2f commands), %.2f core-API requests, 1 adapter "
        "POST\n",
        rt_per_event, static_cast<double>(loop_cmds) / n, core_per_event);
    std::printf("floor: %d PING + %d GET + 1 POST one after another\n", rts, gets);
    std::printf("  p50 %.1f us   p99 %.1f us\n", f50, f99);
    std::printf("ratio: p50 %.2fx (goal <= 1.5x)   p99 %.2fx of the floor's p99 (goal <= 3x)\n",
                p50 / f50, p99 / f99);
    return 0;
}
