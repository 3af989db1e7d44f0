// Counting what a test's captured log holds: its lines, the lines that are, begin with or
// contain a text, and the occurrences of a text anywhere. `LogLines` captures the root
// logger's output at a chosen level while it lives.
#pragma once

#include <cstddef>
#include <string>
#include <vanta/kel/log.hpp>
#include <vector>

#include "testbed/log_level.hpp"
#include "testbed/stderr_capture.hpp"

namespace vanta::kel::testbed {

// The lines of `text`, without their line ends (a last line without one counts too).
std::vector<std::string> lines_of(const std::string& text);
// How many lines are exactly `line`.
std::size_t count_lines(const std::string& text, const std::string& line);
// How many lines begin with `prefix`.
std::size_t count_prefix(const std::string& text, const std::string& prefix);
// How many lines contain `part`.
std::size_t count_containing(const std::string& text, const std::string& part);
// How many times `what` stands in `text`, across line ends too.
std::size_t occurrences(const std::string& text, const std::string& what);

// The root logger's lines while the object lives, at `level` and above.
class LogLines {
public:
    explicit LogLines(log::Level level = log::Level::Debug) : level_(level) {}

    std::string text() const { return capture_.text(); }
    std::vector<std::string> lines() const { return lines_of(text()); }
    // Lines that are exactly `line`.
    int count(const std::string& line) const { return static_cast<int>(count_lines(text(), line)); }
    // Lines that contain `part`.
    int containing(const std::string& part) const {
        return static_cast<int>(count_containing(text(), part));
    }

private:
    LevelGuard level_;
    StderrCapture capture_;
};

}  // namespace vanta::kel::testbed
