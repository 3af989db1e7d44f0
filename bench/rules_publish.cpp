// Publication of one live channel into a rules file that already holds N channels (4 pipes,
// 2 inputs each; N is the first argument, 1000 by default), beside python3's bare JSON round
// trip of the same file (json.load, then json.dump with indent=4 and ensure_ascii=True) and
// the floor of any publication: the same text written, fsynced and renamed into place.
//
//   bench_rules_publish [channels [rounds]]
//   bench_rules_publish channels rounds steady|cold     (only that step, for a profiler)
//
// The whole publication is timed as the supervisor runs it: read and parse the file (or
// find it unchanged), remove the channel, build its entries, write the store keys to a
// local redis-server, replace the file (temporary file, fsync, rename) and send the reload
// request to the media server's stand-in. "steady" is the client that wrote the file last
// (the supervisor's usual case); "cold" a new client that must parse the file, its end
// (freeing the document) included. Every round times the floor, steady, cold and python3
// one after the other, so that the four see the same machine, and checks that python3's
// text is ours byte for byte. The main steps are then timed alone, to show where the time goes.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vanta/kel/atomic_file.hpp>
#include <vanta/kel/json.hpp>
#include <vanta/kel/vex/client.hpp>
#include <vanta/kel/vex/reload_request.hpp>
#include <vector>

#include "testbed/files.hpp"
#include "testbed/media_server.hpp"
#include "testbed/redis_server.hpp"

using namespace vanta::kel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PIPES = 4;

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

// Bytes the process holds in memory of its own (its anonymous resident memory), once malloc
// has given back what it keeps free: what malloc hands out, and the file's text, which is
// mapped apart from it.
std::size_t held_memory() {
    ::malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
    return 0;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double time_ms(const std::function<void()>& fn) {
    auto t0 = Clock::now();
    fn();
    return ms_since(t0);
}

struct Spread {
    double median, min, max;
};

Spread spread(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t.front(), t.back()};
}

Spread timed(int runs, const std::function<void()>& fn) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) t.push_back(time_ms(fn));
    return spread(t);
}

void print_row(const char* name, const Spread& s) {
    std::printf("  %-40s %9.1f %9.1f %9.1f\n", name, s.median, s.min, s.max);
}

void print_ratio(const char* name, const Spread& s, double goal) {
    std::printf("  %-40s %9.3f %9.3f %9.3f   goal <= %.2f: median %s, every round %s\n", name,
                s.median, s.min, s.max, goal, s.median <= goal ? "met" : "NOT met",
                s.max <= goal ? "met" : "NOT met");
}

// The floor of a replacement of the file: `text` written to a new file beside `path` with
// plain write(2) calls, fsync, close, and a rename over `path`. In milliseconds.
double write_fsync_rename(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    const auto t0 = Clock::now();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + tmp);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + tmp);
        }
        done += static_cast<std::size_t>(w);
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot replace " + path);
    return ms_since(t0);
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

// A folder in memory when there is one: the scratch files of the build need no disk.
std::filesystem::path memory_folder() {
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                         : std::filesystem::temp_directory_path();
}

// python3's round trip of `src` into `dst`, timed inside the interpreter (its start is not
// counted), in milliseconds.
double python_round_trip(const std::string& script, const std::string& src,
                         const std::string& dst) {
    const std::string cmd = "python3 " + script + " " + src + " " + dst;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run python3");
    double ms = 0;
    const bool read = std::fscanf(p, "%lf", &ms) == 1;
    if (pclose(p) != 0 || !read) throw std::runtime_error("python3 failed");
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int channels = argc > 1 ? std::atoi(argv[1]) : 1000;
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
        const std::string only = argc > 3 ? argv[3] : "";
        if (channels < 1 || rounds < 1 || (!only.empty() && only != "steady" && only != "cold")) {
            std::fprintf(stderr, "usage: bench_rules_publish [channels [rounds [steady|cold]]]\n");
            return 2;
        }
        const testbed::TempDir folder("bench-rules");
        const std::string rules_path = folder.file("rules.conf");
        const std::string py_path = folder.file("python.conf");
        const std::string floor_path = folder.file("floor.conf");

        testbed::RedisServer redis;
        testbed::MediaServerStandIn nimble;
        vex::VEXClientSettings settings;
        settings.api.port = nimble.manage_port();
        settings.store = redis.settings();
        settings.rules_path = rules_path;

        // The file, built by the client itself: each channel is published into a fresh
        // template and its entries are gathered into one document (publishing them one
        // after another into the growing file would take minutes).
        auto t_build = Clock::now();
        json big = vex::rules_template();
        {
            const testbed::TempDir scratch("bench-rules-scratch", memory_folder());
            const std::string scratch_path = scratch.file("one.conf");
            vex::VEXClientSettings one = settings;
            one.rules_path = scratch_path;
            vex::VEXClient builder(one);
            const json empty = vex::rules_template();
            const std::string empty_text = dump_indented(empty, 4);
            auto big_lists = channel_lists(big);
            for (int n = 0; n < channels; ++n) {
                std::ofstream(scratch_path, std::ios::trunc) << empty_text;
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
        big = json();
        std::printf(
            "rules file: %d channels of %d pipes with 2 inputs each, %zu bytes (built in %.1f s)\n",
            channels, PIPES, testbed::read_text(rules_path).size(), ms_since(t_build) / 1000);

        vex::VEXClient client(settings);
        const json proto = channel(channels);
        // One publication before timing: the new channel is then in the file and every
        // timed run removes it and adds it again, on a file of the same size.
        {
            json ch = proto;
            client.publish(ch);
        }
        auto steady = [&] {
            json ch = proto;
            client.publish(ch);
        };
        auto cold = [&] {
            vex::VEXClient fresh(settings);
            json ch = proto;
            fresh.publish(ch);
        };
        if (!only.empty()) {
            Spread s = timed(rounds, only == "steady" ? std::function<void()>(steady)
                                                      : std::function<void()>(cold));
            std::printf("%s publication, %d runs (ms): median %.1f, min %.1f, max %.1f\n",
                        only.c_str(), rounds, s.median, s.min, s.max);
            return 0;
        }

        const std::string script_path = folder.file("roundtrip.py");
        std::ofstream(script_path) << "import json, sys, time\n"
                                      "t = time.perf_counter()\n"
                                      "with open(sys.argv[1]) as f: d = json.load(f)\n"
                                      "with open(sys.argv[2], 'w') as f:\n"
                                      "    json.dump(d, f, indent=4, ensure_ascii=True)\n"
                                      "print((time.perf_counter() - t) * 1000)\n";

        // The floor replaces a file of its own, beside the rules file and as big, with the
        // text a publication writes.
        const std::string text = testbed::read_text(rules_path);
        write_file_atomic(floor_path, text);
        std::vector<double> t_steady, t_cold, t_py, t_floor, r_steady, r_cold, f_steady, f_cold;
        int identical = 0;
        for (int r = 0; r < rounds; ++r) {
            // The steady client wrote the file last only when it is the one that wrote it
            // before this round's cold client; it reads it anew once, untimed. Its fsync also
            // takes to disk what python3 wrote (without one) in the round before, which a
            // later fsync would otherwise have to write with its own.
            steady();
            t_floor.push_back(write_fsync_rename(floor_path, text));
            t_steady.push_back(time_ms(steady));
            t_cold.push_back(time_ms(cold));
            t_py.push_back(python_round_trip(script_path, rules_path, py_path));
            r_steady.push_back(t_steady.back() / t_py.back());
            r_cold.push_back(t_cold.back() / t_py.back());
            f_steady.push_back(t_steady.back() / t_floor.back());
            f_cold.push_back(t_cold.back() / t_floor.back());
            if (testbed::read_text(py_path) == testbed::read_text(rules_path)) ++identical;
        }

        std::printf("\n%d rounds, each: floor, steady, cold, python3 (ms) %6s %9s %9s\n", rounds,
                    "median", "min", "max");
        print_row("steady publication (wrote the file last)", spread(t_steady));
        print_row("cold publication (a new client)", spread(t_cold));
        print_row("python3 json.load + json.dump(indent=4)", spread(t_py));
        print_row("floor: write + fsync + rename, same text", spread(t_floor));
        std::printf("ratio to the floor in the same round (%zu bytes)\n", text.size());
        print_ratio("steady / floor", spread(f_steady), 1.2);
        print_ratio("cold / floor", spread(f_cold), 2.0);
        std::printf("ratio to python3 in the same round\n");
        print_ratio("steady / python3", spread(r_steady), 0.05);
        print_ratio("cold / python3", spread(r_cold), 0.2);
        std::printf("python3's text equals ours byte for byte: %d of %d rounds\n", identical,
                    rounds);

        // Each step alone.
        // A new client's load, its end, and what it holds in between.
        std::vector<double> t_load, t_end;
        double held_mb = 0;
        for (int r = 0; r < rounds; ++r) {
            const std::size_t before = held_memory();
            auto fresh = std::make_unique<vex::VEXClient>(settings);
            t_load.push_back(time_ms([&] { fresh->load(); }));
            held_mb = static_cast<double>(held_memory() - before) / 1e6;
            t_end.push_back(time_ms([&] { fresh.reset(); }));
        }
        json doc = parse_json(testbed::read_text(rules_path));
        Spread general =
            timed(rounds, [&] { json d = parse_json(testbed::read_text(rules_path)); });
        // In pieces, as the JSON writer gives them.
        std::vector<std::string> out;
        Spread dump = timed(rounds, [&] { out = dump_indented_pieces(doc, 4); });
        Spread write = timed(rounds, [&] { write_file_atomic(rules_path, out); });
        Spread reload = timed(rounds, [&] { vex::send_reload_request(settings.api); });
        std::vector<double> t_free;
        for (int r = 0; r < rounds; ++r) {
            json d = doc;
            t_free.push_back(time_ms([&] { d = json(); }));
        }
        std::printf("\neach step alone (ms)                         %9s %9s %9s\n", "median", "min",
                    "max");
        print_row("load by a new client (read, parse, hold)", spread(t_load));
        print_row("end of that client", spread(t_end));
        print_row("the general JSON reader (read + parse)", general);
        print_row("indented text of the parsed document", dump);
        print_row("replace the file (fsync)", write);
        print_row("reload request", reload);
        print_row("free the parsed document", spread(t_free));
        std::printf("memory a client holds after its load: %.1f MB for a %.1f MB file (%.2fx)\n",
                    held_mb, static_cast<double>(text.size()) / 1e6,
                    held_mb * 1e6 / static_cast<double>(text.size()));

        // A rules file whose document is one object of 100 000 members (a reader that
        // looks for each new name among those before it takes seconds here).
        {
            std::string many = "{\"SyncResponse\": {}";
            for (int i = 1; i < 100000; ++i)
                many += ", \"member" + std::to_string(i) + "\": " + std::to_string(i);
            many += "}";
            vex::VEXClientSettings one = settings;
            one.rules_path = folder.file("many.conf");
            write_file_atomic(one.rules_path, many);
            std::vector<double> t;
            for (int r = 0; r < rounds; ++r) {
                vex::VEXClient fresh(one);
                t.push_back(time_ms([&] { fresh.load(); }));
            }
            std::printf("\none object of 100 000 members (%zu bytes)\n", many.size());
            print_row("load by a new client (read + parse)", spread(t));
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_rules_publish: %s\n", e.what());
        return 1;
    }
}
