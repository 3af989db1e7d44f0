// Failover latency: from the PUBLISH of an error event to the endpoint adapter receiving
// the channel's POST, through the whole event loop (core-API fetches, the store's
// decisions, the adapter client), for wep channels on a zero-latency core-API stand-in
// whose catalogue holds N channels; the events go round the channels. Beside it, the
// floor: the same number of bare store round trips (PING) and bare HTTP requests to the
// same stand-ins, one after another, taken right after each event (interleaved), so both
// see the same machine. A warm-up pass counts the loop's round trips and requests per
// event; then every round prints both distributions, and the end the medians over rounds
// with their spread.
//
//   bench_failover_latency [channels=1000] [rounds=5] [events per round=2000]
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_spread(const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("  %-28s median %8.2f   spread %.2f - %.2f\n", name, median(v), v.front(),
                v.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int channels = std::max(argc > 1 ? std::atoi(argv[1]) : 1000, 1);
    const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
    const int events = std::max(argc > 3 ? std::atoi(argv[3]) : 2000, 10);
    testbed::RedisServer redis;
    testbed::CoreApiStandIn core;
    testbed::AdapterStandIns adapters(tork::ENDPOINTS, testbed::AdapterStandIns::Ports::Free);
    testbed::AdapterStandIn& wep_adapter = adapters.at("wep");

    std::vector<std::string> uids;
    for (int i = 0; i < channels; ++i) {
        uids.push_back("w" + std::to_string(i));
        core.put(testbed::catalogue_channel(uids.back(), i + 1, "wep", {1, 2, 3}));
    }

    std::mutex m;
    std::condition_variable cv;
    std::size_t posted = 0;
    wep_adapter.server().on_request([&](const testbed::LoggedRequest& r) {
        if (r.method != "POST") return;
        std::lock_guard lock(m);
        ++posted;
        cv.notify_all();
    });

    maes::AdapterSettingsByName at_stand_ins = maes::default_adapter_settings();
    adapters.aim(at_stand_ins);
    const auto adapter_clients = maes::adapter_clients(at_stand_ins);
    vex::VEXClientSettings vs;
    vs.store = redis.settings();
    vex::VEXClient vexc(vs);

    maes::LoopSettings settings;
    settings.broker.store = redis.settings();
    settings.core_port = core.port();
    maes::EventLoop loop(settings, maes::endpoint_clients(&vexc, adapter_clients));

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
    long long sent = 0;
    // One error event of the next channel; its latency in microseconds.
    auto event = [&] {
        const std::string& uid = uids[static_cast<std::size_t>(sent % channels)];
        bench.del("ch:" + uid + ":switching");  // the lock of the previous switch has run out
        auto t0 = Clock::now();
        bench.publish("ev:1:sv:error:ch:" + uid, "unhealthy");
        ++sent;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return posted >= static_cast<std::size_t>(sent); });
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };

    // Warm-up, which also counts what one event costs the loop.
    const int warm = std::min(events, 1000);
    const long long cmds0 = info_field(redis, "stats", "total_commands_processed");
    const long long reads0 = info_field(redis, "stats", "total_reads_processed");
    const std::size_t core0 = core.requests().size();
    for (int i = 0; i < warm; ++i) event();
    // The bench's own commands: DEL and PUBLISH per event, and the two INFO reads.
    const long long loop_cmds =
        info_field(redis, "stats", "total_commands_processed") - cmds0 - 2LL * warm - 1;
    const long long loop_reads =
        info_field(redis, "stats", "total_reads_processed") - reads0 - 2LL * warm - 2;
    const double core_per_event = static_cast<double>(core.requests().size() - core0) / warm;
    const double rt_per_event = static_cast<double>(loop_reads) / warm;
    // The floor of one event: as many bare round trips (+ the PUBLISH that carries the
    // event) and requests, one after another.
    const int rts = static_cast<int>(rt_per_event + 0.5) + 1;
    const int gets = static_cast<int>(core_per_event + 0.5);
    http::Session core_session("127.0.0.1", core.port());
    // A stand-in of the same kind, so that its POSTs are not taken for the switches.
    http::Session adapter_session("127.0.0.1", adapters.at("fep").port());
    auto floor = [&] {
        auto t0 = Clock::now();
        for (int k = 0; k < rts; ++k) bench.command({"PING"});
        for (int k = 0; k < gets; ++k) core_session.get("/channels/w0");
        adapter_session.post("/epi/channels/w0", "{}");
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };

    std::printf(
        "failover latency: %d wep channels, %d rounds of %d error events (PUBLISH -> adapter "
        "POST), each followed by its floor\n",
        channels, rounds, events);
    std::printf(
        "  per event: %.2f store round trips (%.2f commands), %.2f core-API requests, 1 adapter "
        "POST\n",
        rt_per_event, static_cast<double>(loop_cmds) / warm, core_per_event);
    std::printf("  floor: %d PING + %d GET + 1 POST one after another\n", rts, gets);
    std::vector<double> p50s, p99s, f50s, f99s, r50s, r99s;
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> latencies, floors;
        latencies.reserve(events);
        floors.reserve(events);
        for (int i = 0; i < events; ++i) {
            latencies.push_back(event());
            floors.push_back(floor());
        }
        // Keeps the stand-ins' request logs from growing over the rounds.
        core.clear_log();
        wep_adapter.clear_log();
        p50s.push_back(percentile(latencies, 0.50));
        p99s.push_back(percentile(latencies, 0.99));
        f50s.push_back(percentile(floors, 0.50));
        f99s.push_back(percentile(floors, 0.99));
        r50s.push_back(p50s.back() / f50s.back());
        r99s.push_back(p99s.back() / f99s.back());
        ::dup2(saved_err, 2);
        std::printf(
            "  round %d: p50 %.1f us  p99 %.1f us | floor p50 %.1f us  p99 %.1f us | ratio %.2fx "
            "%.2fx\n",
            r + 1, p50s.back(), p99s.back(), f50s.back(), f99s.back(), r50s.back(), r99s.back());
        std::fflush(stdout);
        ::dup2(devnull, 2);
    }
    stop = true;
    runner.join();
    ::dup2(saved_err, 2);

    std::printf("over %d rounds (us):\n", rounds);
    print_spread("failover p50", p50s);
    print_spread("failover p99", p99s);
    print_spread("floor p50", f50s);
    print_spread("floor p99", f99s);
    print_spread("ratio p50 (goal <= 1.5x)", r50s);
    print_spread("ratio p99 (goal <= 3x)", r99s);
    return 0;
}
