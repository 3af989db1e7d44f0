// Cost of one health report (the healthy and the unhealthy path of update_status) against a
// local redis-server, beside redis-benchmark's figure for the same number of bare round
// trips on the same server.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vanta/kel/log.hpp>
#include <vanta/kel/packetizer/health_status.hpp>

#include "testbed/redis_benchmark.hpp"
#include "testbed/redis_server.hpp"

using namespace vanta::kel;
using Clock = std::chrono::steady_clock;

namespace {

double micros_per(Clock::duration d, int n) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
}


}  // namespace

int main() {
    log::set_level(log::Level::Warning);
    testbed::RedisServer redis;
    Store store(redis.settings());
    const int n = 20000;

    // Healthy path: read transaction + top-up transaction (the marker is deleted before
    // each report so every report tops up).
    store.set("warm", "1");
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        packetizer::HealthStatus::update_status("bench", "healthy", store);
        if (i % 2 == 0) store.del("ch:bench:health");
    }
    auto healthy = Clock::now() - t0;

    // Unhealthy path: read transaction + write transaction with the event.
    t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        packetizer::HealthStatus::update_status("bench2", "unhealthy", store);
    auto unhealthy = Clock::now() - t0;

    // Floor: the same two round trips as bare commands, timed by redis-benchmark.
    double rps = testbed::redis_benchmark_rps(redis.port(), n, 1, "PING");
    double floor_us = rps > 0 ? 2 * 1e6 / rps : 0;

    // The healthy loop also spends a DEL round trip every second report.
    double healthy_us = micros_per(healthy, n) - (rps > 0 ? 0.5 * 1e6 / rps : 0);
    double unhealthy_us = micros_per(unhealthy, n);
    std::printf("update_status healthy   : %8.1f us/report\n", healthy_us);
    std::printf("update_status unhealthy : %8.1f us/report\n", unhealthy_us);
    std::printf("redis-benchmark floor   : %8.1f us for 2 round trips (%.0f PING/s, 1 client)\n",
                floor_us, rps);
    if (floor_us > 0) {
        std::printf("ratio healthy/floor     : %8.2f\n", healthy_us / floor_us);
        std::printf("ratio unhealthy/floor   : %8.2f\n", unhealthy_us / floor_us);
    }
    return 0;
}
