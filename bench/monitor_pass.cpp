// One endpoint monitor pass over an adapter's metrics for 1000 live channels with 4 pipes
// and 2 inputs each, against a local redis-server; beside it, the same store commands sent
// on one bare connection, one command per round trip and pipelined per channel.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vanta/kel/log.hpp>
#include <vanta/kel/store.hpp>
#include <vanta/kel/tork/ep_client.hpp>
#include <vector>

#include "testbed/adapter_stand_in.hpp"
#include "testbed/redis_server.hpp"

using namespace vanta::kel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CHANNELS = 1000, PIPES = 4, INPUTS = 2, PASSES = 5;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string proc_status(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return line.substr(line.find_first_not_of(" \t", std::string(field).size()));
    return "?";
}

json document() {
    json channels = json::array();
    for (int c = 0; c < CHANNELS; ++c) {
        char uid[16];
        std::snprintf(uid, sizeof uid, "ch%04d", c);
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
    const std::string ttl = std::to_string(tork::METRIC_TTL);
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

long long info_field(testbed::RedisServer& redis, const std::string& section,
                     const std::string& field) {
    std::string text = redis.cmd({"INFO", section}).str;
    auto at = text.find(field);
    if (at == std::string::npos) return 0;
    return std::stoll(text.substr(at + field.size()));
}

}  // namespace

int main() {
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

    std::printf("metrics document: %d channels x %d pipes x %d inputs, %.1f KiB\n", CHANNELS, PIPES,
                INPUTS, text.size() / 1024.0);

    // Full cycles: fetch, parse, every channel pass, health reports.
    monitor->cycle();  // first reports create the health markers
    double best_cycle = 1e9, best_pass = 1e9;
    for (int i = 0; i < PASSES; ++i) {
        auto t0 = Clock::now();
        monitor->cycle();
        best_cycle = std::min(best_cycle, ms(Clock::now() - t0));
    }
    // The channel passes alone, on the parsed document; the server counts their commands.
    long long exec_before = info_field(redis, "commandstats", "cmdstat_exec:calls=");
    long long cmds_before = info_field(redis, "stats", "total_commands_processed:");
    for (int i = 0; i < PASSES; ++i) {
        auto t0 = Clock::now();
        for (const auto& ch : doc["channels"]) monitor->_process_channel(ch);
        best_pass = std::min(best_pass, ms(Clock::now() - t0));
    }
    long long execs = info_field(redis, "commandstats", "cmdstat_exec:calls=") - exec_before;
    long long cmds = info_field(redis, "stats", "total_commands_processed:") - cmds_before - 1;
    auto t0 = Clock::now();
    json fetched = client.metrics();
    double fetch = ms(Clock::now() - t0);

    const double execs_per_channel = double(execs) / (PASSES * CHANNELS);
    const double trips = 1 + execs_per_channel;  // one write pipeline + the transactions
    // As many channels get a top-up as in the monitor's passes.
    const auto topped_up = static_cast<std::size_t>((execs_per_channel - 1) * CHANNELS + 0.5);

    // The same commands on one bare connection.
    Connection bare(redis.settings());
    std::vector<std::vector<Command>> per_channel;
    for (const auto& ch : doc["channels"]) {
        per_channel.push_back(channel_writes(ch));
    }
    double raw_single = 1e9, raw_piped = 1e9;
    for (int i = 0; i < PASSES; ++i) {
        auto t = Clock::now();
        for (std::size_t c = 0; c < per_channel.size(); ++c) {
            for (const auto& cmd : per_channel[c]) bare.command(cmd);
            for (const auto& tx : health_commands(doc["channels"][c]["uid"], c < topped_up))
                for (const auto& cmd : tx) bare.command(cmd);
        }
        raw_single = std::min(raw_single, ms(Clock::now() - t));
        t = Clock::now();
        for (std::size_t c = 0; c < per_channel.size(); ++c) {
            bare.pipeline(per_channel[c]);
            for (const auto& tx : health_commands(doc["channels"][c]["uid"], c < topped_up))
                bare.pipeline(tx);
        }
        raw_piped = std::min(raw_piped, ms(Clock::now() - t));
    }

    std::printf(
        "store commands per channel: %.1f; round trips per channel: %.2f (1 write pipeline + %.2f "
        "health transactions)\n",
        double(cmds) / (PASSES * CHANNELS), trips, execs_per_channel);
    std::printf("full cycle (fetch + parse + passes), best of %d: %8.1f ms\n", PASSES, best_cycle);
    std::printf("  of which fetch + parse alone:             %8.1f ms\n", fetch);
    std::printf("channel passes alone, best of %d:           %8.1f ms (%.1f us per channel)\n",
                PASSES, best_pass, best_pass * 1000 / CHANNELS);
    std::printf("same commands raw, one per round trip:      %8.1f ms\n", raw_single);
    std::printf("same commands raw, pipelined per channel:   %8.1f ms\n", raw_piped);
    std::printf(
        "passes / raw pipelined: %.2fx (goal: within 2x); full cycle / 8 s key expiry: %.1f%%\n",
        best_pass / raw_piped, best_cycle / 80.0);
    std::printf("RSS %s, peak %s\n", proc_status("VmRSS:").c_str(), proc_status("VmHWM:").c_str());
    return 0;
}
