/*
 * Splits captured text into lines and counts those that match. The three line counters differ only
 * in the test they hand to count_if_line, while occurrences searches the unsplit text.
 */
#include "testbed/log_lines.hpp"

namespace vanta::kel::testbed {

// Empty lines between others are kept, but a final line end adds none: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

namespace {

template <class Match>
std::size_t count_if_line(const std::string& text, Match match) {
    std::size_t n = 0;
    for (const auto& l : lines_of(text)) n += match(l) ? 1 : 0;
    return n;
}

}  // namespace

std::size_t count_lines(const std::string& text, const std::string& line) {
    return count_if_line(text, [&](const std::string& l) { return l == line; });
}

std::size_t count_prefix(const std::string& text, const std::string& prefix) {
    return count_if_line(text, [&](const std::string& l) { return l.starts_with(prefix); });
}

std::size_t count_containing(const std::string& text, const std::string& part) {
    return count_if_line(text, [&](const std::string& l) { return l.find(part) != l.npos; });
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character further on, so overlapping hits count: "aa" stands twice in
    // "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace vanta::kel::testbed
