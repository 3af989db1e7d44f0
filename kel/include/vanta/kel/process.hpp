// Child processes (ffprobe, ffmpeg): an argument vector, never a shell; standard input
// from /dev/null; the program's environment less its secrets (KEL_B8_PASSWORD); standard
// output and error captured while the child runs, both drained so a chatty child cannot
// block; a deadline after which the child is killed (SIGKILL) and reaped. No zombie and no
// descriptor outlives a call.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace vanta::kel::process {

// The program could not be started (missing binary, no resources) or ran past its deadline.
class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class TimeoutError : public ProcessError {
public:
    using ProcessError::ProcessError;
};

struct Result {
    int exit_status = -1;  // the child's exit status; 128 + signal when a signal ended it
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH) with the given arguments. Throws TimeoutError when the
// child is still running at the deadline (it is killed and reaped first) and ProcessError
// when it cannot be started.
Result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Makes a write to a pipe or socket whose reader has gone (a closed standard error, a
// store connection the server dropped) fail with EPIPE instead of ending the whole
// process with SIGPIPE. Called once at program start; children started by `run` get the
// default action back.
void ignore_broken_pipes();

}  // namespace vanta::kel::process
