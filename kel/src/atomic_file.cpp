#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vanta/kel/atomic_file.hpp>

namespace vanta::kel {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& step, int err) {
    throw std::runtime_error("cannot write " + path + ": " + step + ": " + std::strerror(err));
}

// 0666 less the process's umask, read without changing it (umask() itself would, for a
// moment, for every thread).
mode_t default_mode() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        }
    }
    return 0644;
}

std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file a symbolic link names, so that the link itself survives the rename.
std::string resolve(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            std::string out(real);
            std::free(real);
            return out;
        }
    }
    return path;
}

}  // namespace

void write_file_atomic(const std::string& path, const std::string& text) {
    const std::string target = resolve(path);
    const std::string folder = folder_of(target);
    const std::string base =
        target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);

    mode_t mode = default_mode();
    struct stat old {};
    if (stat(target.c_str(), &old) == 0) mode = old.st_mode & 07777;

    std::string tmp = folder + "/." + base + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) fail(path, "create temporary file in " + folder, errno);

    auto abandon = [&](const std::string& step, int err) {
        if (fd >= 0) close(fd);
        unlink(tmp.c_str());
        fail(path, step, err);
    };

    if (fchmod(fd, mode) != 0) abandon("set mode", errno);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon("write", errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) abandon("fsync", errno);
    int rc = close(fd);
    fd = -1;
    if (rc != 0) abandon("close", errno);
    if (rename(tmp.c_str(), target.c_str()) != 0) abandon("rename", errno);

    // The rename itself reaches the disk only with the folder.
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        int err = fsync(dfd) == 0 ? 0 : errno;
        close(dfd);
        if (err != 0 && err != EINVAL) fail(path, "fsync folder " + folder, err);
    } else {
        fail(path, "open folder " + folder, errno);
    }
}

}  // namespace vanta::kel
