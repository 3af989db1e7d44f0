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
#include <testbed/stderr_capture.hpp>
#include <vanta/kel/log.hpp>
#include <vector>

namespace vanta::kel::vex::testing {

// A temporary folder that goes with the object.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kel-checker-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

    // An executable shell script `name` with `body` after the #! line; its path.
    std::string script(const std::string& name, const std::string& body) const {
        const auto file = path_ / name;
        {
            std::ofstream out(file);
            out << "#!/bin/sh\n" << body << "\n";
        }
        ::chmod(file.c_str(), 0755);
        return file.string();
    }
    // A fake ffprobe that records its arguments (one a line, in `<name>.args`), prints `out`
    // on standard output and exits with `status`.
    std::string fake_program(const std::string& name, const std::string& out, int status = 0,
                             const std::string& before = "") const {
        const auto data = path_ / (name + ".out");
        {
            std::ofstream o(data);
            o << out;
        }
        return script(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                (path_ / (name + ".args")).string() + "'\n" + before + "\ncat '" +
                                data.string() + "'\nexit " + std::to_string(status));
    }
    std::vector<std::string> args_of(const std::string& name) const {
        std::ifstream in(path_ / (name + ".args"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::filesystem::path path_;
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

}  // namespace vanta::kel::vex::testing
