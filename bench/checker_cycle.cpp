// Stream-checker cycles over N channels (first argument, 1000 unless given) x 4 streams on
// the media-server stand-in and real redis-servers, with no application measured (the
// target falls on the republishing application), once without and once with one stream in
// four fed by a limited protocol (RTMP). Every round runs, one after the other, one cycle
// of a fresh checker and the anchor: the same store commands the cycle sends (as many
// health top-ups as it made) in one pipeline on one bare connection. Medians and spread
// over the rounds, and the store round trips per stream, counted by the servers (reads of
// client input; a reply to a large pipeline may take more than one, so this is an upper
// bound).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <testbed/figures.hpp>
#include <testbed/media_server.hpp>
#include <testbed/media_server_hls.hpp>
#include <testbed/redis_server.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/memory.hpp>
#include <vanta/kel/vex/checker.hpp>

using namespace vanta::kel;
using Clock = std::chrono::steady_clock;

namespace {

int kChannels = 1000;
constexpr int kStreams = 4;
constexpr int kRounds = 7;
const std::string kPassword = "b8benchpassw0rd0f38l0w3rcas3and0d1g1ts";

// One number of an INFO section ("stats", "commandstats").
long long info_number(testbed::RedisServer& redis, const std::string& section,
                      const std::string& name) {
    const auto text = redis.cmd({"INFO", section}).str;
    const auto at = text.find(name);
    if (at == std::string::npos) return 0;
    return std::stoll(text.substr(at + name.size()));
}

long long rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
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
    // The cycle's own commands, apart from the health transactions.
    std::vector<Command> anchor{{"SMEMBERS", vex::PULL_BASED_CHANNELS},
                                {"SMEMBERS", vex::FORGIVING_HEALTH_CHANNELS}};
    Command pipes_read{"MGET", "ch:liven:pipes"};
    std::vector<Command> stream_commands;
    const std::string ttl = std::to_string(METRIC_TTL);
    for (int c = 0; c < kChannels; ++c) {
        const std::string uid = "ch" + std::to_string(c);
        std::vector<testbed::OutputStream> streams;
        std::vector<std::string> pipes;
        json pipe_list = json::array();
        for (int s = 0; s < kStreams; ++s) {
            const std::string pipe = "p" + std::to_string(s);
            const std::string prefix = "ch:" + uid + ":st:" + pipe + ":";
            testbed::OutputStream out{pipe};
            // A limited-protocol input with known slot keys.
            if (limited_every > 0 && s % limited_every == limited_every - 1) {
                out.protocol = "RTMP";
                const std::string id = std::to_string(c * 10 + s);
                writes.push_back({"SET", prefix + "vin", id});
                stream_commands.push_back({"MGET", prefix + "vin", prefix + "ain"});
                stream_commands.push_back(
                    {"SET", "st:" + id + ":bitrate", std::to_string(out.bandwidth), "EX", ttl});
                stream_commands.push_back({"SET", "st:" + id + ":acodec", out.acodec, "EX", ttl});
                stream_commands.push_back({"SET", "st:" + id + ":vcodec", out.vcodec, "EX", ttl});
            }
            stream_commands.push_back(
                {"SET", prefix + "bitrate", std::to_string(out.bandwidth), "EX", ttl});
            stream_commands.push_back({"SET", prefix + "acodec", out.acodec, "EX", ttl});
            stream_commands.push_back({"SET", prefix + "vcodec", out.vcodec, "EX", ttl});
            streams.push_back(out);
            pipes.push_back(pipe);
            pipe_list.push_back(
                json{{"name", pipe}, {"id", s}, {"vbitrate", 1000}, {"abitrate", 128}});
            cameras.push_back({c * 10 + s, 5000});
            anchor.push_back(
                {"SET", "st:" + std::to_string(c * 10 + s) + ":bitrate", "5000", "EX", ttl});
        }
        docs.output_status.push_back(testbed::output_application(uid, streams));
        groups.push_back(testbed::abr_group(uid, pipes));
        writes.push_back({"SET", "ch:" + uid + ":pipes", dump_line(pipe_list)});
        pipes_read.push_back("ch:" + uid + ":pipes");
    }
    anchor.push_back(pipes_read);
    anchor.insert(anchor.end(), stream_commands.begin(), stream_commands.end());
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
    const auto run_cycle = [&] {
        vex::VEXChecker checker(false, settings);
        checker.prepare();
        checker.cycle();
    };

    // Warm-up: the health budgets fill up as over a few cycles of a running checker.
    for (int i = 0; i < 4; ++i) run_cycle();

    Connection bare(main_store.settings());
    testbed::Figures cycle, one_pipeline, handed_back;
    double trips = 0, commands = 0;
    for (int round = 0; round < kRounds; ++round) {
        // What the last round's anchor freed goes back to the system, as at the end of
        // every cycle.
        if (round > 0) {
            const auto t0 = Clock::now();
            return_free_memory();
            handed_back.add(ms(Clock::now() - t0));
        }
        const long long reads0 = info_number(main_store, "stats", "total_reads_processed:") +
                                 info_number(b8_store, "stats", "total_reads_processed:");
        const long long commands0 = info_number(main_store, "stats", "total_commands_processed:");
        const long long execs0 = info_number(main_store, "commandstats", "cmdstat_exec:calls=");
        auto t0 = Clock::now();
        run_cycle();
        cycle.add(ms(Clock::now() - t0));
        // Each INFO is one read and one command of its own.
        const long long execs =
            info_number(main_store, "commandstats", "cmdstat_exec:calls=") - execs0;
        const long long reads = info_number(main_store, "stats", "total_reads_processed:") +
                                info_number(b8_store, "stats", "total_reads_processed:") - reads0 -
                                4;
        const long long sent =
            info_number(main_store, "stats", "total_commands_processed:") - commands0 - 3;
        trips = double(reads) / (kChannels * kStreams);
        commands = double(sent) / (kChannels * kStreams);

        // The anchor: the same commands, with as many top-ups as the cycle made.
        std::vector<Command> all = anchor;
        const long long top_ups = execs - kChannels;
        for (int c = 0; c < kChannels; ++c) {
            const std::string uid = "ch" + std::to_string(c);
            const std::string health = "ch:" + uid + ":health", status = "ch:" + uid + ":status";
            all.insert(all.end(), {{"MULTI"}, {"TTL", health}, {"GET", status}, {"EXEC"}});
            if (c < top_ups)
                all.insert(all.end(), {{"MULTI"},
                                       {"SET", health, "", "EX", "93"},
                                       {"SET", status,
                                        R"({"status": "healthy", "updated_at": "1"})", "EX", "93"},
                                       {"EXEC"}});
        }
        t0 = Clock::now();
        bare.pipeline(all);
        one_pipeline.add(ms(Clock::now() - t0));
    }

    std::printf("\nchecker cycle, %d channels x %d streams (no target measured), %s\n", kChannels,
                kStreams,
                limited_every > 0
                    ? ("one stream in " + std::to_string(limited_every) + " fed by RTMP").c_str()
                    : "no limited-protocol input");
    std::printf("%d rounds, each: one cycle of a fresh checker, then the anchor\n", kRounds);
    cycle.print("cycle beyond the pauses");
    handed_back.print("  freed memory handed back (cycle's end)");
    one_pipeline.print("anchor: its commands in one pipeline");
    std::printf("cycle / anchor (medians)               : %8.2fx (goal: within 2x)\n",
                cycle.median() / one_pipeline.median());
    std::printf("store round trips per stream (at most) : %8.2f (goal: 1.5 or fewer)\n", trips);
    std::printf("store commands per stream              : %8.2f\n", commands);
    std::printf("resident memory                        : %8lld kB\n", rss_kb());
}

}  // namespace

int main(int argc, char** argv) {
    kChannels = testbed::channels_argument(argc, argv, kChannels);
    log::set_level(log::Level::Warning);
    measure(0);
    measure(4);
    return 0;
}
