// Helpers of the stream checker's tests: fake programs in a temporary folder and a view of
// the log lines.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <testbed/files.hpp>
#include <testbed/stderr_capture.hpp>
#include <vanta/kel/log.hpp>
#include <vector>

namespace vanta::kel::vex::test {

// A temporary folder for fake programs, which goes with the object.
class ScriptDir : public testbed::TempDir {
public:
    ScriptDir() : TempDir("kel-checker") {}

    // An executable shell script `name` with `body` after the #! line; its path.
    std::string script(const std::string& name, const std::string& body) const {
        const std::string path = file(name);
        testbed::write_text(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // A fake ffprobe that records its arguments (one a line, in `<name>.args`), prints `out`
    // on standard output and exits with `status`.
    std::string fake_program(const std::string& name, const std::string& out, int status = 0,
                             const std::string& before = "") const {
        const std::string data = file(name + ".out");
        testbed::write_text(data, out);
        return script(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                file(name + ".args") + "'\n" + before + "\ncat '" + data +
                                "'\nexit " + std::to_string(status));
    }
    std::vector<std::string> args_of(const std::string& name) const {
        std::ifstream in(file(name + ".args"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// The root logger's lines while the object lives, at `level` and above.
class LogLines {
public:
    explicit LogLines(log::Level level = log::Level::Debug) : saved_(log::level()) {
        log::set_level(level);
    }
    ~LogLines() { log::set_level(saved_); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::string text() const { return capture_.text(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Lines that are exactly `line`.
    int count(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines()) n += l == line;
        return n;
    }
    // Lines that contain `part`.
    int containing(const std::string& part) const {
        int n = 0;
        for (const auto& l : lines()) n += l.find(part) != std::string::npos;
        return n;
    }

private:
    testbed::StderrCapture capture_;
    log::Level saved_;
};

}  // namespace vanta::kel::vex::test
