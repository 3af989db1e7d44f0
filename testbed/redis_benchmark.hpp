// redis-benchmark's own figure, for the benchmarks that compare our store traffic with
// the bare round trips of the same server.
#pragma once

#include <string>

namespace vanta::kel::testbed {

// Requests per second that `redis-benchmark -q --csv` reports for `args` (for example
// "-t set" or "PING") over `clients` connections and `n` requests; 0 when it gives none.
double redis_benchmark_rps(int port, long long n, int clients, const std::string& args);

}  // namespace vanta::kel::testbed
