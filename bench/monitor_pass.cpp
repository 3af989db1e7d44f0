// Endpoint monitor passes over an adapter's metrics for N live channels (first argument,
// 1000 unless given) with 4 pipes and 2 inputs each, against a local redis-server. Every
// round measures, one after the other, a full cycle (fetch, parse, passes), the passes alone
// on the parsed document, and the anchor: the same store commands (the writes and the health
// transactions the passes made) sent in one pipeline on one bare connection. Medians and
// spread over the rounds.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vanta/kel/log.hpp>
#include <vanta/kel/memory.hpp>
#include <vanta/kel/store.hpp>
#include <vanta/kel/tork/ep_client.hpp>
#include <vector>

#include "testbed/adapter_stand_in.hpp"
#include "testbed/figures.hpp"
#include "testbed/redis_server.hpp"

using namespace vanta::kel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PIPES = 4, INPUTS = 2, ROUNDS = 7;
// Set from the command line at the start of main, before document() reads it, and left alone from
// then on. Later loops index doc["channels"] up to this count, so it must stay equal to the number
// of channels in the document.
int CHANNELS = 1000;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Returns the rest of the first line that starts with `field`, past the blanks, unit included:
// "VmRSS:\t  5120 kB" gives "5120 kB". The field is passed with its colon. "?" means that no line
// starts with it.
std::string proc_status(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return line.substr(line.find_first_not_of(" \t", std::string(field).size()));
    return "?";
}

// Builds the same document for a given CHANNELS, so that the writes of the anchor can be worked
// out from it once. Channel 7 becomes "ch00007" with inputs "ch00007-i0" and "ch00007-i1". Video
// inputs alternate over the pipes while audio comes from input 0: pipe 3 has video from input 1, a
// vbitrate of 1500 and an out bitrate of 1400.
json document() {
    json channels = json::array();
    for (int c = 0; c < CHANNELS; ++c) {
        // "ch" and at least five digits; even a ten-digit int needs only 13 bytes with the
        // terminator.
        char uid[16];
        std::snprintf(uid, sizeof uid, "ch%05d", c);
        json in = json::array();
        for (int i = 0; i < INPUTS; ++i)
            in.push_back({{"id", std::string(uid) + "-i" + std::to_string(i)},
                          {"protocol", "srt"},
                          {"bitrate", 4200 + i},
                          {"vbitrate", 4000},
                          {"abitrate", 128},
                          {"vcodec", "h264"},
                          {"acodec", "aac"}});
        json pipes = json::array();
        for (int p = 0; p < PIPES; ++p)
            pipes.push_back({{"name", "p" + std::to_string(p)},
                             {"vbitrate", 3000 - 500 * p},
                             {"abitrate", 128},
                             {"vinput", in[p % INPUTS]["id"]},
                             {"ainput", in[0]["id"]},
                             {"out",
                              {{"bitrate", 2900 - 500 * p},
                               {"sequence", 1200 + p % 2},
                               {"vtime", 7200000 + p * 40},
                               {"atime", 7200020 + p * 40},
                               {"vcodec", "h264"},
                               {"acodec", "aac"},
                               {"vfps", 29.97},
                               {"vresolution", "1280x720"}}}});
        channels.push_back({{"uid", uid}, {"live", true}, {"in", in}, {"pipes", pipes}});
    }
    return testbed::metrics_document(channels);
}

// The writes of one channel, as the monitor makes them.
std::vector<Command> channel_writes(const json& ch) {
    std::vector<Command> out;
    const std::string ttl = std::to_string(METRIC_TTL);
    for (const auto& s : ch["in"]) {
        const std::string p = "st:" + s["id"].get<std::string>() + ":";
        out.push_back({"SET", p + "protocol", "srt"});
        for (const char* f : {"bitrate", "vbitrate", "abitrate"})
            out.push_back({"SET", p + f, std::to_string(s[f].get<long long>()), "EX", ttl});
        out.push_back({"SET", p + "vcodec", "h264", "EX", ttl});
        out.push_back({"SET", p + "acodec", "aac", "EX", ttl});
    }
    const std::string uid = ch["uid"];
    for (const auto& pipe : ch["pipes"]) {
        const std::string p = "ch:" + uid + ":st:" + pipe["name"].get<std::string>() + ":";
        out.push_back({"SET", p + "vin", pipe["vinput"]});
        out.push_back({"SET", p + "ain", pipe["ainput"]});
        out.push_back({"SET", p + "bitrate",
                       std::to_string(pipe["out"]["bitrate"].get<long long>()), "EX", ttl});
        out.push_back({"SET", p + "acodec", "aac", "EX", ttl});
        out.push_back({"SET", p + "vcodec", "h264", "EX", ttl});
        out.push_back({"SET", p + "vfps", "29.97", "EX", ttl});
        out.push_back({"SET", p + "vresolution", "1280x720", "EX", ttl});
    }
    return out;
}

// The health report's transactions: the read, and the top-up when it happens.
std::vector<std::vector<Command>> health_commands(const std::string& uid, bool top_up) {
    const std::string status = "ch:" + uid + ":status", health = "ch:" + uid + ":health";
    std::vector<std::vector<Command>> out = {
        {{"MULTI"}, {"TTL", health}, {"GET", status}, {"EXEC"}}};
    if (top_up)
        out.push_back(
            {{"MULTI"},
             {"SET", health, "", "EX", "46"},
             {"SET", status, R"({"status": "healthy", "updated_at": "1700000000"})", "EX", "46"},
             {"EXEC"}});
    return out;
}

double info_number(testbed::RedisServer& redis, const std::string& section,
                   const std::string& field) {
    std::string text = redis.cmd({"INFO", section}).str;
    auto at = text.find(field);
    if (at == std::string::npos) return 0;
    return std::stod(text.substr(at + field.size()));
}

long long info_field(testbed::RedisServer& redis, const std::string& section,
                     const std::string& field) {
    return static_cast<long long>(info_number(redis, section, field));
}

// The server's CPU time so far (user and system), in ms.
double store_cpu_ms(testbed::RedisServer& redis) {
    return 1000 * (info_number(redis, "cpu", "used_cpu_user:") +
                   info_number(redis, "cpu", "used_cpu_sys:"));
}

// The calling thread's CPU time so far, in ms.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    CHANNELS = testbed::channels_argument(argc, argv, CHANNELS);
    log::set_level(log::Level::Warning);
    testbed::RedisServer redis;
    testbed::AdapterStandIn adapter;
    const json doc = document();
    const std::string text = dump_line(doc);
    adapter.metrics(doc);

    tork::EPClientSettings settings;
    settings.monitor.store = redis.settings();
    settings.monitor.sleeper = [](std::chrono::seconds) {};
    tork::EPClient client("wep", adapter.port(), 30, false, settings);
    auto monitor = client.monitor();
    Connection bare(redis.settings());

    std::printf("metrics document: %d channels x %d pipes x %d inputs, %.1f KiB\n", CHANNELS, PIPES,
                INPUTS, text.size() / 1024.0);
    std::vector<Command> writes;
    for (const auto& ch : doc["channels"]) {
        auto w = channel_writes(ch);
        writes.insert(writes.end(), w.begin(), w.end());
    }

    // The first reports create the health markers; the budgets then fill up as over the
    // first passes of a running monitor.
    for (int i = 0; i < 3; ++i) monitor->cycle();
    testbed::Figures cycle, cycle_cpu, cycle_store_cpu, passes, fetch, anchor, handed_back;
    double commands_per_channel = 0, execs_per_channel = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // What the last round's fetch, passes and anchor freed goes back to the system, as
        // at the end of every cycle.
        if (round > 0) {
            const auto t0 = Clock::now();
            return_free_memory();
            handed_back.add(ms(Clock::now() - t0));
        }
        const double store_before = store_cpu_ms(redis);
        const double cpu_before = thread_cpu_ms();
        auto t0 = Clock::now();
        monitor->cycle();
        cycle.add(ms(Clock::now() - t0));
        cycle_cpu.add(thread_cpu_ms() - cpu_before);
        cycle_store_cpu.add(store_cpu_ms(redis) - store_before);

        t0 = Clock::now();
        const json fetched = client.metrics();
        fetch.add(ms(Clock::now() - t0));

        const long long exec_before = info_field(redis, "commandstats", "cmdstat_exec:calls=");
        const long long cmds_before = info_field(redis, "stats", "total_commands_processed:");
        t0 = Clock::now();
        monitor->_process_channels(fetched.at("channels"));
        passes.add(ms(Clock::now() - t0));
        const long long execs =
            info_field(redis, "commandstats", "cmdstat_exec:calls=") - exec_before;
        const long long cmds =
            info_field(redis, "stats", "total_commands_processed:") - cmds_before - 2;  // the INFOs
        commands_per_channel = double(cmds) / CHANNELS;
        execs_per_channel = double(execs) / CHANNELS;

        // The anchor: the same commands, as many top-ups as the passes made, one pipeline.
        const auto topped_up = static_cast<int>((execs_per_channel - 1) * CHANNELS + 0.5);
        std::vector<Command> all = writes;
        for (int c = 0; c < CHANNELS; ++c)
            for (const auto& tx : health_commands(doc["channels"][c]["uid"], c < topped_up))
                all.insert(all.end(), tx.begin(), tx.end());
        t0 = Clock::now();
        bare.pipeline(all);
        anchor.add(ms(Clock::now() - t0));
    }

    std::printf("store commands per channel: %.1f, health transactions per channel: %.2f\n",
                commands_per_channel, execs_per_channel);
    std::printf("%d rounds, each: a cycle, a fetch, the passes, the anchor\n", ROUNDS);
    cycle.print("full cycle (fetch + parse + passes)");
    cycle_cpu.print("  the monitor's CPU time in it");
    cycle_store_cpu.print("  the store's CPU time in it");
    fetch.print("  fetch + parse alone");
    handed_back.print("  freed memory handed back (cycle's end)");
    passes.print("passes alone");
    anchor.print("anchor: the same commands in one pipeline");
    std::printf("passes / anchor (medians): %.2fx (goal: within 2x)\n",
                passes.median() / anchor.median());
    std::printf("full cycle / (fetch + parse + anchor) (medians): %.2fx\n",
                cycle.median() / (fetch.median() + anchor.median()));
    // The metric keys expire after METRIC_TTL; a cycle within 2 s writes them well before.
    std::printf(
        "full cycle at %d channels: median %.1f ms, slowest %.1f ms, %.1f%% of the %lld s "
        "key expiry (goal: within 2000 ms): %s\n",
        CHANNELS, cycle.median(), cycle.max(), cycle.median() / (10.0 * METRIC_TTL), METRIC_TTL,
        cycle.median() <= 2000 ? (cycle.max() <= 2000 ? "met every round" : "met (median)")
                               : "NOT met");
    std::printf("RSS %s, peak %s\n", proc_status("VmRSS:").c_str(), proc_status("VmHWM:").c_str());
    return 0;
}
