// Reading one JSON object of 1 000, 10 000 and 100 000 members (about 11 bytes each, so
// 1.1 MB at the largest) with the general reader, beside nlohmann's plain reading into an
// unordered `nlohmann::json` of the same text as the anchor; then 1 000 lookups of the
// last member in each document.
//
// Each figure is the median, min and max of ROUNDS runs (5 unless given as the first
// argument), in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vanta/kel/json.hpp>
#include <vector>

using namespace vanta::kel;
using Clock = std::chrono::steady_clock;

namespace {

struct Figure {
    double median, min, max;
};

Figure timed(int rounds, const std::function<void()>& fn) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t.front(), t.back()};
}

// {"m00000":0,"m00001":1,...}
std::string object_text(int members) {
    std::string text = "{";
    char name[32];
    for (int i = 0; i < members; ++i) {
        std::snprintf(name, sizeof name, "\"m%05d\":%d,", i, i % 10);
        text += name;
    }
    text.back() = '}';
    return text;
}

void print(const char* what, const Figure& f) {
    std::printf("  %-34s %10.2f %10.2f %10.2f\n", what, f.median, f.min, f.max);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("JSON object reading, %d rounds (ms: median, min, max)\n", rounds);
    for (int members : {1000, 10000, 100000}) {
        const std::string text = object_text(members);
        char last[32];
        std::snprintf(last, sizeof last, "m%05d", members - 1);
        std::printf("\n%d members, %zu bytes\n", members, text.size());

        json ordered;
        print("parse_json (ordered)", timed(rounds, [&] { ordered = parse_json(text); }));
        nlohmann::json plain;
        print("nlohmann::json::parse (unordered)",
              timed(rounds, [&] { plain = nlohmann::json::parse(text); }));

        long long sum = 0;
        print("1000 x at(last), ordered", timed(rounds, [&] {
                  for (int i = 0; i < 1000; ++i) sum += ordered.at(last).get<int>();
              }));
        print("1000 x at(last), unordered", timed(rounds, [&] {
                  for (int i = 0; i < 1000; ++i) sum += plain.at(last).get<int>();
              }));
        if (ordered.size() != static_cast<std::size_t>(members) || plain.size() != ordered.size() ||
            sum < 0)
            return 1;
    }
    return 0;
}
