/*
 * Runs the redis-benchmark tool through a shell pipe and picks the request rate out of its CSV
 * output.
 */
#include "testbed/redis_benchmark.hpp"

#include <cstdio>
#include <memory>

namespace vanta::kel::testbed {

double redis_benchmark_rps(int port, long long n, int clients, const std::string& args) {
    const std::string cmd = "redis-benchmark -p " + std::to_string(port) + " -c " +
                            std::to_string(clients) + " -n " + std::to_string(n) + " -q --csv " +
                            args + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) return 0;
    char line[512];
    double rps = 0;
    while (fgets(line, sizeof line, pipe.get())) {
        // "test","rps",...; the header line has no number.
        std::string s = line;
        // In `"SET","1234.5"` the separator is found at index 4, so the number starts at index 7
        // and stod stops at the closing quote. With several result lines the last number wins.
        auto first = s.find("\",\"");
        if (first == std::string::npos) continue;
        try {
            rps = std::stod(s.substr(first + 3));
        } catch (...) {
        }
    }
    return rps;
}

}  // namespace vanta::kel::testbed
