// Figures of repeated rounds for the benchmarks: median and spread.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vanta::kel::testbed {

struct Figures {
    std::vector<double> values;

    void add(double v) { values.push_back(v); }
    double median() const {
        auto v = values;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        if (n == 0) return 0;
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double min() const {
        return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
    }
    double max() const {
        return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    }
    // "<what>  median <m> ms  (min <a>, max <b>)"
    void print(const char* what) const {
        std::printf("%-46s median %9.1f ms  (min %9.1f, max %9.1f)\n", what, median(), min(),
                    max());
    }
};

// A benchmark's channel count: the whole number in argv[1], or `fallback` without one. One
// not above zero ends the program with a usage line and exit status 2.
inline int channels_argument(int argc, char** argv, int fallback) {
    const int n = argc > 1 ? std::atoi(argv[1]) : fallback;
    if (n <= 0) {
        std::fprintf(stderr, "usage: %s [channels]\n", argv[0]);
        std::exit(2);
    }
    return n;
}

}  // namespace vanta::kel::testbed
