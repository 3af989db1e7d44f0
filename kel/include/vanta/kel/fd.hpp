// Two small habits of code that speaks to the kernel directly: a file descriptor that is
// closed when it goes out of scope, and a system call made again when a signal broke it off.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vanta::kel {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    // The descriptor, now the caller's to close.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);  // close is not retried on EINTR: on Linux the fd is gone
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// `call()` again for as long as it fails with EINTR; its last result.
template <typename Call>
auto retry_on_eintr(Call call) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR)) return result;
    }
}

}  // namespace vanta::kel
