// Starts a background program for tests, benchmarks and the demo (redis-server, ffmpeg,
// kel-maes): looked up on PATH, standard input from /dev/null, its two outputs in the
// given files (an empty path keeps ours), the environment extended by `env`, SIGPIPE at
// its default action. The caller owns the process: it kills and reaps it.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vanta::kel::testbed {

pid_t spawn(const std::vector<std::string>& words, const std::string& out_path,
            const std::string& err_path,
            const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace vanta::kel::testbed
