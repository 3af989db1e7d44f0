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
#include <testbed/log_lines.hpp>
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
        return testbed::lines_of(testbed::read_text(file(name + ".args")));
    }
};

using testbed::LogLines;

}  // namespace vanta::kel::vex::test
