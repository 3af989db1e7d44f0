/*
 * Gives tests temporary folders, a process-wide cap on file size, and whole-file reads and writes.
 * Constructors throw when the system refuses, while destructors swallow errors, so cleanup never
 * ends a test.
 */
#include "testbed/files.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vanta::kel::testbed {

TempDir::TempDir(const std::string& prefix)
    : TempDir(prefix, std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& under) {
    std::string pattern = (under / (prefix + "-XXXXXX")).string();
    // mkdtemp overwrites the X's in place, so after it succeeds `pattern` holds the real folder
    // name.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder from " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Deleting entries needs write and search permission on their folder, so the owner's bits come
    // back first; `add` leaves the other bits alone.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const {
    std::string out = path_;
    out += '/';
    out += name;
    return out;
}

FileSizeLimit::FileSizeLimit(std::uintmax_t bytes) {
    // A write past the limit raises SIGXFSZ, which would end the process: ignored, the
    // write fails with EFBIG instead.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    if (::getrlimit(RLIMIT_FSIZE, &before) != 0) throw std::runtime_error("getrlimit failed");
    before_cur_ = before.rlim_cur;
    before_max_ = before.rlim_max;
    // Only the soft limit drops. Lowering the hard one could not be undone without privilege, and
    // the destructor has to raise the soft limit again.
    rlimit limit{static_cast<rlim_t>(bytes), before.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
    rlimit before{static_cast<rlim_t>(before_cur_), static_cast<rlim_t>(before_max_)};
    ::setrlimit(RLIMIT_FSIZE, &before);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    // With a missing or empty file nothing is inserted and `buf` stays empty.
    buf << in.rdbuf();
    return buf.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace vanta::kel::testbed
