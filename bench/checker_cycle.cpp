// One stream-checker cycle over 1000 channels x 4 streams on the media-server stand-in and
// real redis-servers, with no application measured (the target falls on the republishing
// application): wall time beyond the fixed pause, store round trips and commands per
// stream, pool threads and resident memory; then redis-benchmark sending the same number
// of commands over as many clients as the pool has threads.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <testbed/media_server.hpp>
#include <testbed/media_server_hls.hpp>
#include <testbed/redis_benchmark.hpp>
#include <testbed/redis_server.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/vex/checker.hpp>

using namespace vanta::kel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChannels = 1000;
constexpr int kStreams = 4;
const std::string kPassword = "b8benchpassw0rd0f38l0w3rcas3and0d1g1ts";

// One number of INFO's "stats" section.
long long info_stat(testbed::RedisServer& redis, const std::string& name) {
    const auto text = redis.cmd({"INFO", "stats"}).str;
    const auto at = text.find(name + ":");
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + name.size() + 1));
}

long long rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

// Seconds that redis-benchmark takes for `n` SETs over `clients` connections.
double redis_benchmark_seconds(int port, long long n, std::size_t clients) {
    const double rps = testbed::redis_benchmark_rps(port, n, static_cast<int>(clients), "-t set");
    return rps > 0 ? n / rps : 0;
}

void run_cycle(const vex::CheckerSettings& settings) {
    vex::VEXChecker checker(false, settings);
    checker.prepare();
    checker.cycle();
}

// `limited_every`: every n-th stream of a channel is fed by a limited-protocol input (0: none).
void measure(int limited_every) {
    testbed::RedisServer main_store;
    testbed::RedisServer b8_store(kPassword);
    testbed::MediaServerStandIn media;

    // The republishing application comes first, so the first cycle's target measures nothing.
    testbed::StatusDocuments docs;
    docs.output_status =
        json::array({testbed::output_application("liven", {testbed::OutputStream{"l"}})});
    std::vector<json> groups;
    std::vector<testbed::Camera> cameras;
    Store setup(main_store.settings());
    std::vector<Command> writes;
    for (int c = 0; c < kChannels; ++c) {
        const std::string uid = "ch" + std::to_string(c);
        std::vector<testbed::OutputStream> streams;
        std::vector<std::string> pipes;
        json pipe_list = json::array();
        for (int s = 0; s < kStreams; ++s) {
            const std::string pipe = "p" + std::to_string(s);
            testbed::OutputStream out{pipe};
            // A limited-protocol input with known slot keys.
            if (limited_every > 0 && s % limited_every == limited_every - 1) {
                out.protocol = "RTMP";
                writes.push_back(
                    {"SET", "ch:" + uid + ":st:" + pipe + ":vin", std::to_string(c * 10 + s)});
            }
            streams.push_back(out);
            pipes.push_back(pipe);
            pipe_list.push_back(
                json{{"name", pipe}, {"id", s}, {"vbitrate", 1000}, {"abitrate", 128}});
            cameras.push_back({c * 10 + s, 5000});
        }
        docs.output_status.push_back(testbed::output_application(uid, streams));
        groups.push_back(testbed::abr_group(uid, pipes));
        writes.push_back({"SET", "ch:" + uid + ":pipes", dump_line(pipe_list)});
    }
    setup.pipeline(writes);
    docs.output_settings = testbed::output_settings(groups);
    docs.input_status = testbed::input_status(cameras);
    testbed::serve_status(media.manage(), docs);

    vex::CheckerSettings settings;
    settings.store = main_store.settings();
    settings.store_b8 = b8_store.settings();
    settings.api.port = media.manage_port();
    settings.hls_port = media.hls_port();
    settings.sleeper = [](std::chrono::milliseconds) {};

    // Warm-up: the health budgets fill up as over a few cycles of a running checker.
    for (int i = 0; i < 4; ++i) run_cycle(settings);

    const long long reads0 = info_stat(main_store, "total_reads_processed");
    const long long commands0 = info_stat(main_store, "total_commands_processed");
    vex::VEXChecker checker(false, settings);
    checker.prepare();
    const auto t0 = Clock::now();
    checker.cycle();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Each INFO call is one read and one command of its own.
    const long long reads = info_stat(main_store, "total_reads_processed") - reads0 - 1;
    const long long commands = info_stat(main_store, "total_commands_processed") - commands0 - 1;
    const std::size_t threads = checker.executor.threads();
    const long long rss = rss_kb();

    const double raw = redis_benchmark_seconds(main_store.port(), commands, threads);
    const double streams = kChannels * kStreams;
    std::printf("\nchecker cycle, %d channels x %d streams (no target measured), %s\n", kChannels,
                kStreams,
                limited_every > 0
                    ? ("one stream in " + std::to_string(limited_every) + " fed by RTMP").c_str()
                    : "no limited-protocol input");
    std::printf("wall time beyond the pauses : %8.3f s\n", wall);
    std::printf("store round trips           : %8lld (%.2f per stream)\n", reads, reads / streams);
    std::printf("store commands              : %8lld (%.2f per stream)\n", commands,
                commands / streams);
    std::printf("pool threads                : %8zu\n", threads);
    std::printf("resident memory             : %8lld kB\n", rss);
    std::printf("redis-benchmark, %lld SETs over %zu clients: %.3f s\n", commands, threads, raw);
    if (raw > 0) std::printf("ratio cycle / raw store     : %8.2f\n", wall / raw);
}

}  // namespace

int main() {
    log::set_level(log::Level::Warning);
    measure(0);
    measure(4);
    return 0;
}
