/*
 * Points descriptor 2 at a temporary file while the object lives, then restores the saved
 * descriptor and deletes the file.
 */
#include "testbed/stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vanta::kel::testbed {

StderrCapture::StderrCapture() {
    char tmpl[] = "/tmp/kel-stderr-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("cannot make a capture file");
    path_ = tmpl;
    // Flushed before the switch, so that text buffered earlier still goes to the old target.
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_.c_str());
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vanta::kel::testbed
