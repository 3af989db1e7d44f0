// Publication of one live channel into a rules file that already holds 1000 channels
// (4 pipes, 2 inputs each), beside python3's bare JSON round trip of the same file
// (json.load, then json.dump with indent=4 and ensure_ascii=True).
//
// The whole publication is timed as the supervisor runs it, with the client that wrote
// the file last (the supervisor's steady state) and with a new client: read and parse the file,
// remove the channel, build its entries, write the store keys to a local redis-server,
// replace the file (temporary file, fsync, rename) and send the reload request to the
// media server's stand-in. The main steps are also timed alone, to show where the time
// goes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vanta/kel/atomic_file.hpp>
#include <vanta/kel/json.hpp>
#include <vanta/kel/vex/client.hpp>
#include <vanta/kel/vex/reload_request.hpp>
#include <vector>

#include "testbed/media_server.hpp"
#include "testbed/redis_server.hpp"

using namespace vanta::kel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CHANNELS = 1000;
constexpr int PIPES = 4;
constexpr int RUNS = 7;

const char* PIPE_NAMES[PIPES] = {"por", "eng", "spa", "fra"};

json channel(int n) {
    const std::string uid = "ch" + std::to_string(n);
    json pipes = json::array(), in = json::array();
    for (int p = 0; p < PIPES; ++p) {
        pipes.push_back({{"name", PIPE_NAMES[p]},
                         {"id", n * 10 + p},
                         {"vbitrate", 4000 - 800 * p},
                         {"abitrate", 128}});
        // Each pipe has its own video input (pull SRT) and audio input (pushed MPEG-TS).
        const int vid = n * 100 + 2 * p, aid = vid + 1;
        in.push_back({{"id", vid},
                      {"type", "pulledsrt"},
                      {"uri", "srt://10." + std::to_string(n % 250) + ".0." +
                                  std::to_string(p + 1) + ":9000?mode=caller&latency=200"},
                      {"group", 1},
                      {"vslot", {PIPE_NAMES[p]}},
                      {"aslot", json::array()},
                      {"vpid", 256},
                      {"apid", 257},
                      {"miface", nullptr}});
        in.push_back({{"id", aid},
                      {"type", "pushedmpts"},
                      {"uri", "udp://239.1." + std::to_string(n % 250) + "." +
                                  std::to_string(p + 1) + ":" + std::to_string(5000 + n)},
                      {"group", 1},
                      {"vslot", json::array()},
                      {"aslot", {PIPE_NAMES[p]}},
                      {"vpid", 0},
                      {"apid", 258},
                      {"miface", "eth1"}});
    }
    return {{"uid", uid},
            {"id", n},
            {"live", true},
            {"packetizer", "vex"},
            {"gid", n % 7},
            {"pack",
             {{"packetizer", "vex"},
              {"hls", true},
              {"hlsts", true},
              {"hlsf", false},
              {"dash", false},
              {"srt", true},
              {"srt_port", 20000 + n},
              {"mux_delay", 40}}},
            {"pipes", pipes},
            {"out", json::array()},
            {"in", in}};
}

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream buf;
    buf << f.rdbuf();
    return buf.str();
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figure {
    double median, min;
};

Figure timed(int runs, const std::function<void()>& fn) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        fn();
        t.push_back(ms_since(t0));
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t.front()};
}

// The eight lists that hold a channel's entries.
std::vector<json*> channel_lists(json& doc) {
    json& s = doc["SyncResponse"];
    return {&s["Cameras"],
            &s["Streams"],
            &s["LivePullSettings"]["streams"],
            &s["RtmpPublishSettings"]["settings"],
            &s["UDPSenderSettings"]["settings"],
            &s["RtmpSettings"]["abr"],
            &s["RtmpSettings"]["apps"],
            &s["HttpOriginApps"]["apps"]};
}

}  // namespace

int main() {
    try {
        std::string folder =
            (std::filesystem::temp_directory_path() / "bench-rules-XXXXXX").string();
        if (!mkdtemp(folder.data())) throw std::runtime_error("mkdtemp failed");
        const std::string rules_path = folder + "/rules.conf";
        const std::string scratch_path = folder + "/one.conf";
        const std::string py_path = folder + "/python.conf";

        testbed::RedisServer redis;
        testbed::MediaServerStandIn nimble;
        vex::VEXClientSettings settings;
        settings.api.port = nimble.manage_port();
        settings.store = redis.settings();
        settings.rules_path = rules_path;

        // The 1000-channel file, built by the client itself: each channel is published
        // into a fresh template and its entries are gathered into one document (publishing
        // them one after another into the growing file would take minutes).
        auto t_build = Clock::now();
        json big = vex::rules_template();
        {
            vex::VEXClientSettings one = settings;
            one.rules_path = scratch_path;
            vex::VEXClient builder(one);
            std::ofstream(scratch_path) << "{}";
            builder.load();
            const json empty = builder.rules();
            auto big_lists = channel_lists(big);
            for (int n = 0; n < CHANNELS; ++n) {
                std::ofstream(scratch_path, std::ios::trunc) << dump_indented(empty, 4);
                json ch = channel(n);
                builder.publish(ch);
                builder.load();
                auto lists = channel_lists(builder.rules());
                for (std::size_t l = 0; l < lists.size(); ++l)
                    for (auto& e : *lists[l])
                        if (e != json{{"name", "liven"}} &&
                            !(e.contains("app") && e["app"] == "liven"))
                            big_lists[l]->push_back(e);
            }
        }
        write_file_atomic(rules_path, dump_indented(big, 4));
        const std::string text = read_text(rules_path);
        std::printf(
            "rules file: %d channels of %d pipes with 2 inputs each, %zu bytes (built in %.1f s)\n",
            CHANNELS, PIPES, text.size(), ms_since(t_build) / 1000);

        vex::VEXClient client(settings);
        json proto = channel(CHANNELS);
        // One publication before timing: the new channel is then in the file and every
        // timed run removes it and adds it again, on a file of the same size.
        {
            json ch = proto;
            client.publish(ch);
        }
        Figure whole = timed(RUNS, [&] {
            json ch = proto;
            client.publish(ch);
        });
        // A client that has not seen the file yet (start-up, or after another writer such
        // as the streams tool) parses it whole.
        Figure cold = timed(RUNS, [&] {
            vex::VEXClient fresh(settings);
            json ch = proto;
            fresh.publish(ch);
        });
        const std::string after = read_text(rules_path);

        json doc;
        Figure load = timed(RUNS, [&] {
            vex::VEXClient fresh(settings);
            fresh.load();
            doc = std::move(fresh.rules());
        });
        Figure general = timed(RUNS, [&] { json d = parse_json(read_text(rules_path)); });
        std::string out;
        Figure dump = timed(RUNS, [&] { out = dump_indented(doc, 4); });
        Figure write = timed(RUNS, [&] { write_file_atomic(rules_path, out); });
        Figure reload = timed(RUNS, [&] { vex::send_reload_request(settings.api); });
        Figure clean = timed(RUNS, [&] {
            json d = doc;
            client.rules() = std::move(d);
            client.clean("ch" + std::to_string(CHANNELS));
        });
        Figure copy = timed(RUNS, [&] { json d = doc; });

        // python3: the bare round trip, timed inside the interpreter.
        const std::string script =
            "import json, sys, time\n"
            "src, dst, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
            "ts = []\n"
            "for _ in range(runs):\n"
            "    t = time.perf_counter()\n"
            "    with open(src) as f: d = json.load(f)\n"
            "    with open(dst, 'w') as f: json.dump(d, f, indent=4, ensure_ascii=True)\n"
            "    ts.append((time.perf_counter() - t) * 1000)\n"
            "ts.sort()\n"
            "print(ts[len(ts) // 2], ts[0])\n";
        const std::string script_path = folder + "/roundtrip.py";
        std::ofstream(script_path) << script;
        const std::string cmd = "python3 " + script_path + " " + rules_path + " " + py_path + " " +
                                std::to_string(RUNS);
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) throw std::runtime_error("cannot run python3");
        Figure py{0, 0};
        if (std::fscanf(p, "%lf %lf", &py.median, &py.min) != 2)
            throw std::runtime_error("no figure from python3");
        if (pclose(p) != 0) throw std::runtime_error("python3 failed");
        const bool same_bytes = read_text(py_path) == after;

        std::printf("\npublication of one more live channel (median / min of %d runs, ms):\n",
                    RUNS);
        std::printf("  whole publication                 %9.1f / %9.1f\n", whole.median, whole.min);
        std::printf("  the same by a client that has not seen the file yet\n");
        std::printf("                                    %9.1f / %9.1f\n", cold.median, cold.min);
        std::printf("  of which, each step alone:\n");
        std::printf("    load by a new client (parse)    %9.1f / %9.1f\n", load.median, load.min);
        std::printf("    (the general JSON reader: read + parse %.1f / %.1f)\n", general.median,
                    general.min);
        std::printf("    copy of the document (no part)  %9.1f / %9.1f\n", copy.median, copy.min);
        std::printf("    clean (incl. a copy)            %9.1f / %9.1f\n", clean.median, clean.min);
        std::printf("    indented text                   %9.1f / %9.1f\n", dump.median, dump.min);
        std::printf("    replace the file (fsync)        %9.1f / %9.1f\n", write.median, write.min);
        std::printf("    reload request                  %9.1f / %9.1f\n", reload.median,
                    reload.min);
        std::printf("python3 json.load + json.dump(indent=4, ensure_ascii=True):\n");
        std::printf("  bare round trip                   %9.1f / %9.1f\n", py.median, py.min);
        std::printf("\nratio ours / python3 (median): %.3f  (min: %.3f)  goal <= 0.2\n",
                    whole.median / py.median, whole.min / py.min);
        std::printf("ratio for a client that has not seen the file (median): %.3f\n",
                    cold.median / py.median);
        std::printf("python3's text equals ours byte for byte: %s\n", same_bytes ? "yes" : "no");
        std::filesystem::remove_all(folder);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_rules_publish: %s\n", e.what());
        return 1;
    }
}
