// One segment timing measurement (playlist request, ffprobe of the first segment, packet
// scan) against a bare ffprobe run of the same segment, both on a real MPEG-TS segment
// served by the HLS origin stand-in.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <testbed/scripted_server.hpp>
#include <testbed/segments.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/process.hpp>
#include <vanta/kel/vex/constants.hpp>
#include <vanta/kel/vex/timing.hpp>

using namespace vanta::kel;
using Clock = std::chrono::steady_clock;

int main() {
    log::set_level(log::Level::Warning);
    testbed::ScriptedServer origin;
    const auto segment = testbed::serve_hls_stream(origin, testbed::HlsStream{"ch1", "p1", 100});
    http::Session session("127.0.0.1", origin.port(), vex::HEADERS);
    const std::string url = origin.base() + "/ch1/p1/" + segment;
    const int n = 40;

    auto bare = [&] {
        auto r =
            process::run({"ffprobe", url, "-show_packets", "-print_format", "json", "-v", "quiet"},
                         std::chrono::seconds(10));
        if (r.exit_status != 0) throw std::runtime_error("ffprobe failed");
    };
    auto measured = [&] {
        auto record = vex::timing(session, "ch1", "p1");
        if (!record.vtime || !record.atime) throw std::runtime_error("timing failed");
    };
    // Warm-up, then alternate the two so that both see the same machine load.
    bare();
    measured();
    Clock::duration t_bare{}, t_timing{};
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        bare();
        auto t1 = Clock::now();
        measured();
        auto t2 = Clock::now();
        t_bare += t1 - t0;
        t_timing += t2 - t1;
    }
    const double bare_ms = std::chrono::duration<double, std::milli>(t_bare).count() / n;
    const double timing_ms = std::chrono::duration<double, std::milli>(t_timing).count() / n;
    std::printf("segment timing vs bare ffprobe, %d runs each\n", n);
    std::printf("bare ffprobe of the segment : %8.2f ms\n", bare_ms);
    std::printf("timing (playlist + probe)   : %8.2f ms\n", timing_ms);
    std::printf("ratio                       : %8.2f\n", timing_ms / bare_ms);
    return 0;
}
