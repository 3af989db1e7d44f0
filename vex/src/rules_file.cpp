#include "rules_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vanta/kel/atomic_file.hpp>
#include <vanta/kel/fd.hpp>
#include <vanta/kel/vex/constants.hpp>

namespace vanta::kel::vex::rules {

// The whole file; std::runtime_error naming it when it cannot be opened or read, is not a
// regular file (a FIFO would hold the event loop until someone writes to it) or is larger
// than any rules file.
FileText read_rules_file(const std::string& path) {
    return read_regular_file(path, RULES_FILE_MAX_BYTES, "rules file");
}

// True when the file at `path` holds exactly the text of `pieces`, one after the other;
// read a piece at a time, so that the usual answer (the file is as this client wrote it)
// costs no copy of the whole file.
bool file_holds(const std::string& path, std::span<const std::string_view> pieces) {
    // Without blocking on a FIFO: what is not a regular file holds nothing of ours (below),
    // and the reading that follows refuses it.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.open()) return false;
    const int fd = file.get();
    std::size_t size = 0;
    for (const auto& p : pieces) size += p.size();
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<std::size_t>(st.st_size) == size;
    char buf[1 << 16];
    std::size_t compared = 0;       // bytes of the file compared so far
    std::size_t piece = 0, at = 0;  // where in the pieces the next byte read is compared
    while (same) {
        const ssize_t n = retry_on_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n <= 0) {
            same = n == 0 && compared == size;
            break;
        }
        auto left = static_cast<std::size_t>(n);
        if (left > size - compared) {
            same = false;  // grew since it was looked at
            break;
        }
        compared += left;
        const char* got = buf;
        while (same && left > 0) {
            // Bytes are left to compare, so a piece with bytes is left too.
            while (at == pieces[piece].size()) {
                ++piece;
                at = 0;
            }
            const std::size_t k = std::min(left, pieces[piece].size() - at);
            same = std::memcmp(got, pieces[piece].data() + at, k) == 0;
            got += k;
            left -= k;
            at += k;
        }
    }
    return same;
}

}  // namespace vanta::kel::vex::rules
