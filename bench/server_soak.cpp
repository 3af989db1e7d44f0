// Soak of `kel-maes server` in-process: the event loop, the stream checker and every
// endpoint monitor over N channels of 4 streams on the stand-ins (every adapter reports
// every channel live, so every monitor works every pass), for a number of checker cycles
// with the pauses shortened. Prints the process's resident memory, threads, open
// descriptors and child processes after a warm-up of 20 cycles and at 5 more points
// evenly spread to the end, with their medians and spread. The stand-ins and the
// redis-servers run in a child process of their own, and neither it nor the bench's own
// main thread is counted, so the figures are the supervisor's alone.
//
//   bench_server_soak [channels=1000] [cycles=1000] [checker|loop]
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vanta/kel/log.hpp>
#include <vanta/kel/maes/server.hpp>
#include <vector>

#include "testbed/adapter_stand_in.hpp"
#include "testbed/core_api.hpp"
#include "testbed/media_server.hpp"
#include "testbed/media_server_hls.hpp"
#include "testbed/redis_server.hpp"
#include "testbed/segments.hpp"
#include "testbed/supervisor_peers.hpp"

using namespace vanta::kel;
using namespace std::chrono_literals;

namespace {

const std::string kPassword = "soakb8password0123456789";

struct Ports {
    int store, store_b8, manage, hls, core;
    std::array<int, tork::ENDPOINTS.size()> adapters;  // in the rows' order
};

// The peers of the supervisor: runs in the child until its parent closes `hold`.
void run_peers(int channels, int report, int hold, const std::string& rules_path) {
    testbed::SupervisorPeers peers(rules_path, kPassword, tork::ENDPOINTS);
    auto& [store, store_b8, media, core, adapters] = peers;
    const std::vector<std::string> pipes = {"p1", "p2", "p3", "p4"};
    std::vector<testbed::OutputStream> streams;
    for (const auto& name : pipes) streams.push_back(testbed::OutputStream{name});
    json reported = json::array();

    testbed::StatusDocuments docs;
    std::vector<json> groups;
    for (int i = 0; i < channels; ++i) {
        std::string uid = "ch" + std::to_string(i);
        testbed::CoreChannel c =
            testbed::with_pipes(testbed::catalogue_channel(uid, i + 1, "vex", {1, 2}), pipes);
        core.put(c);
        // The channels were published before this run: their pipes are in the store.
        store.cmd({"SET", "ch:" + uid + ":pipes", dump_line(c.pipes)});
        docs.output_status.push_back(testbed::output_application(uid, streams));
        groups.push_back(testbed::abr_group(uid, pipes));
        for (const auto& name : pipes)
            testbed::serve_hls_stream(media.hls(), testbed::HlsStream{uid, name, 100});
        // What an adapter reports of a healthy channel.
        json in = json::array({json{{"id", uid + "-i0"},
                                    {"protocol", "srt"},
                                    {"bitrate", 4200},
                                    {"vbitrate", 4000},
                                    {"abitrate", 128},
                                    {"vcodec", "h264"},
                                    {"acodec", "aac"}}});
        json outs = json::array();
        for (const auto& name : pipes)
            outs.push_back(json{{"name", name},
                                {"vbitrate", 1500},
                                {"abitrate", 128},
                                {"vinput", uid + "-i0"},
                                {"ainput", uid + "-i0"},
                                {"out",
                                 {{"bitrate", 1400},
                                  {"sequence", 1200},
                                  {"vtime", 7200000},
                                  {"atime", 7200020},
                                  {"vcodec", "h264"},
                                  {"acodec", "aac"},
                                  {"vfps", 29.97},
                                  {"vresolution", "1280x720"}}}});
        reported.push_back(json{{"uid", uid}, {"live", true}, {"in", in}, {"pipes", outs}});
    }
    for (const auto& [name, adapter] : adapters)
        adapter->metrics(testbed::metrics_document(reported));
    docs.output_settings = testbed::output_settings(groups);
    docs.input_status = testbed::input_status({});
    testbed::serve_status(media.manage(), docs);

    Ports p{store.port(), store_b8.port(), media.manage_port(), media.hls_port(), core.port(), {}};
    for (std::size_t i = 0; i < p.adapters.size(); ++i)
        p.adapters[i] = adapters.at(tork::ENDPOINTS[i].name).port();
    if (::write(report, &p, sizeof p) != static_cast<ssize_t>(sizeof p)) std::_Exit(1);
    ::close(report);
    char c;
    while (::read(hold, &c, 1) > 0) {
    }
    // The stand-ins stop and the redis-servers are killed on the way out.
}

struct Figures {
    long long rss_kb = 0;
    long long threads = 0;
    long long fds = 0;
    long long children = 0;
    long long in_use_kb = 0;  // what the program holds of what malloc has taken from the system
};

Figures measure() {
    Figures f;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::stoll(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) f.threads = std::stoll(line.substr(8));
    }
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++f.fds;
    }
    const std::string self = std::to_string(::getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) ++f.children;
    }
    const struct mallinfo2 m = ::mallinfo2();
    f.in_use_kb = static_cast<long long>((m.uordblks + m.hblkhd) / 1024);
    // Not the bench's own: its main thread and the stand-ins' process.
    f.threads -= 1;
    f.children -= 1;
    return f;
}

void print(const char* when, long long cycles, const Figures& f) {
    std::printf(
        "  %-6s after %5lld cycles: RSS %6.1f MB (malloc in use %6.1f MB)  threads %3lld  descriptors "
        "%3lld  children %lld\n",
        when, cycles, static_cast<double>(f.rss_kb) / 1024.0,
        static_cast<double>(f.in_use_kb) / 1024.0, f.threads, f.fds, f.children);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // As the program itself does at start-up.
    maes::limit_malloc_arenas();
    const int channels = argc > 1 ? std::atoi(argv[1]) : 1000;
    const long long cycles = argc > 2 ? std::atoll(argv[2]) : 1000;
    const std::string rules_path = (std::filesystem::temp_directory_path() /
                                    ("kel-soak-" + std::to_string(::getpid()) + ".conf"))
                                       .string();
    std::ofstream(rules_path) << dump_indented(vex::rules_template(), 4);

    int report[2], hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0) return 1;
    pid_t peers = ::fork();
    if (peers == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        run_peers(channels, report[1], hold[0], rules_path);
        std::_Exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    Ports p{};
    if (::read(report[0], &p, sizeof p) != static_cast<ssize_t>(sizeof p)) {
        std::fprintf(stderr, "the stand-ins did not start\n");
        return 1;
    }
    ::close(report[0]);
    ::fcntl(hold[1], F_SETFD, FD_CLOEXEC);

    std::atomic<long long> done{0};
    maes::ServerSettings s;
    s.loop.broker.store.port = p.store;
    s.loop.core_port = p.core;
    s.vex.rules_path = rules_path;
    s.vex.api.port = p.manage;
    s.vex.store.port = p.store;
    for (std::size_t i = 0; i < p.adapters.size(); ++i)
        s.adapters.at(std::string(tork::ENDPOINTS[i].name)).port = p.adapters[i];
    for (auto& entry : s.adapters) {
        auto& adapter = entry.second;
        adapter.client.monitor.store.port = p.store;
        adapter.client.monitor.sleeper = [](std::chrono::seconds) {
            std::this_thread::sleep_for(50ms);
        };
    }
    s.checker.store.port = p.store;
    s.checker.store_b8.port = p.store_b8;
    s.checker.store_b8.password = kPassword;
    s.checker.api.port = p.manage;
    s.checker.hls_port = p.hls;
    // One call with the cycle's closing pause per cycle; every pause shortened.
    s.checker.sleeper = [&done](std::chrono::milliseconds d) {
        if (d == std::chrono::milliseconds(vex::CYCLE_PAUSE)) ++done;
        std::this_thread::sleep_for(1ms);
    };

    // The server logs at INFO as in production; its lines go nowhere here.
    const char* log_path = std::getenv("SOAK_LOG");
    int devnull = ::open(log_path ? log_path : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(devnull, 2);
    ::close(devnull);

    std::printf("kel-maes server in-process: %d channels, %lld checker cycles\n", channels, cycles);
    std::fflush(stdout);
    // To tell the parts apart, a third argument: "checker" runs only the stream checker,
    // "loop" the event loop and the checker without the endpoint monitors.
    const std::string only = argc > 3 ? argv[3] : "";
    std::thread server([&] {
        if (only == "checker") {
            vex::VEXChecker::run(false, s.checker);
            return;
        }
        maes::Args args;
        args.command = "server";
        if (only == "loop") {
            args.single = true;
            vex::VEXChecker::thread(s.checker).detach();
        }
        maes::run_server(args, s);
    });
    server.detach();
    // As on a host that has run for a while, the rules file holds every channel and the
    // loop holds its document: every channel is announced once, and the soak starts when
    // the file holds them all.
    std::uintmax_t rules_bytes = 0;
    if (only != "checker") {
        StoreSettings bus_settings;
        bus_settings.port = p.store;
        Store bus(bus_settings);
        while (bus.command({"PUBSUB", "NUMPAT"}).integer == 0) std::this_thread::sleep_for(10ms);
        std::vector<Command> notices;
        for (int i = 0; i < channels; ++i)
            notices.push_back({"PUBLISH", "ev:1:sv:notice:ch:ch" + std::to_string(i), "1"});
        bus.pipeline(notices);
        const auto announced = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(500ms);
            std::ifstream in(rules_path);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            // One "chunk_count" in the RTMP settings, one in each application: the
            // template's and one per channel. Counted in the text, so that no parsed
            // document of the bench's own is counted in the process's memory.
            std::size_t apps = 0;
            for (auto at = text.find("\"chunk_count\""); at != std::string::npos;
                 at = text.find("\"chunk_count\"", at + 1))
                ++apps;
            if (apps >= static_cast<std::size_t>(channels) + 2) {
                rules_bytes = text.size();
                break;
            }
        }
        std::printf(
            "  every channel published into the rules file (%.1f MB) in %.1f s\n",
            static_cast<double>(rules_bytes) / 1048576.0,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - announced).count());
        std::fflush(stdout);
    }
    auto started = std::chrono::steady_clock::now();
    // Cycles run while the channels were published count for nothing.
    const long long before = done;
    const long long warm = before + std::min<long long>(20, cycles / 2);
    while (done < warm) std::this_thread::sleep_for(10ms);
    Figures first = measure();
    print("start", done - before, first);
    std::vector<double> rss;
    const int points = 5;
    Figures last = first;
    for (int k = 1; k <= points; ++k) {
        const long long at = warm + (before + cycles - warm) * k / points;
        while (done < at) std::this_thread::sleep_for(10ms);
        last = measure();
        rss.push_back(static_cast<double>(last.rss_kb) / 1024.0);
        print(k == points ? "end" : "", done - before, last);
    }
    const long long last_at = done - before;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::sort(rss.begin(), rss.end());
    std::printf("  RSS at the %d points after the start: median %.1f MB, spread %.1f - %.1f MB\n",
                points, rss[rss.size() / 2], rss.front(), rss.back());
    std::printf(
        "  %.1f s, %.1f ms per cycle; RSS growth %+.1f MB (goal: RSS <= 30 MB, no growth)\n", secs,
        secs * 1000.0 / static_cast<double>(last_at),
        static_cast<double>(last.rss_kb - first.rss_kb) / 1024.0);
    if (rules_bytes > 0) {
        const double ratio =
            rss[rss.size() / 2] * 1024.0 * 1024.0 / static_cast<double>(rules_bytes);
        std::printf("  median RSS / rules file (%.1f MB): %.2fx (goal: <= 2.5x) %s\n",
                    static_cast<double>(rules_bytes) / 1048576.0, ratio,
                    ratio <= 2.5 ? "met" : "NOT met");
    }
    std::fflush(stdout);
    ::close(hold[1]);
    ::waitpid(peers, nullptr, 0);
    std::filesystem::remove(rules_path);
    std::_Exit(0);
}
