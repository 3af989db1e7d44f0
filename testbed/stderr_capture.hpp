// Captures what the process writes on standard error (the root logger's output) while
// the object lives.
#pragma once

#include <string>

namespace vanta::kel::testbed {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string text() const;

private:
    int saved_ = -1;
    std::string path_;
};

}  // namespace vanta::kel::testbed
