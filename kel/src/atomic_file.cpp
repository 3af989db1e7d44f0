// A save writes a temporary file ".<name>.kel-tmp.<pid>.<n>" beside the file and holds an
// exclusive flock on it until the rename is done. A saver that was killed releases its lock
// with its death, so the next save (in any process) can tell a dead saver's temporary file,
// which it removes, from a live one's, which it leaves alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vanta/kel/atomic_file.hpp>
#include <vanta/kel/fd.hpp>
#include <vanta/kel/log.hpp>
#include <vector>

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

std::string temporary_prefix(const std::string& base) {
    return "." + base + ".kel-tmp.";
}

// "<pid>.<n>": what follows the prefix in the name of one of our temporary files.
bool is_temporary_suffix(std::string_view rest) {
    auto dot = rest.find('.');
    auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return dot != std::string_view::npos && digits(rest.substr(0, dot)) &&
           digits(rest.substr(dot + 1));
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the temporary files of `base` in the folder whose saver is gone: those nobody
// holds a lock on. One that cannot be opened or locked is left as it is.
void remove_stale_temporaries(const std::string& folder, const std::string& base) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;  // the save itself reports a folder it cannot use
    const std::string prefix = temporary_prefix(base);
    const int dfd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.rfind(prefix, 0) != 0 || !is_temporary_suffix(name.substr(prefix.size())))
            continue;
        UniqueFd file(openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.open()) continue;
        const int fd = file.get();
        struct stat held {};
        struct stat named {};
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dfd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(held, named)) {
            if (unlinkat(dfd, entry->d_name, 0) == 0)
                log::debug("removed the stale temporary file {}/{}", folder, entry->d_name);
        }
    }
    closedir(dir);
}

// Creates a new temporary file for `base` in the folder, locked; its descriptor, or -1 with
// errno set.
int create_temporary(const std::string& folder, const std::string& base, std::string& tmp) {
    static std::atomic<unsigned long long> counter{0};
    const std::string stem = folder + "/" + temporary_prefix(base) + std::to_string(getpid()) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = stem + std::to_string(counter++);
        UniqueFd file(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file.open()) {
            if (errno == EEXIST) continue;  // left by an earlier process of the same pid
            return -1;
        }
        // Another save may have found the file before the lock was taken and removed it.
        const int fd = file.get();
        struct stat held {};
        struct stat named {};
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
            stat(tmp.c_str(), &named) == 0 && same_file(held, named))
            return file.release();
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

void write_file_atomic(const std::string& path, const std::string& text) {
    const std::string_view whole(text);
    write_file_atomic(path, std::span<const std::string_view>(&whole, 1));
}

void write_file_atomic(const std::string& path, std::span<const std::string> pieces) {
    std::vector<std::string_view> views(pieces.begin(), pieces.end());
    write_file_atomic(path, std::span<const std::string_view>(views));
}

void write_file_atomic(const std::string& path, std::span<const std::string_view> pieces) {
    const std::string target = resolve(path);
    const std::string folder = folder_of(target);
    const std::string base =
        target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);

    mode_t mode = default_mode();
    struct stat old {};
    const bool replacing = stat(target.c_str(), &old) == 0;
    if (replacing) mode = old.st_mode & 07777;

    remove_stale_temporaries(folder, base);
    std::string tmp;
    UniqueFd file(create_temporary(folder, base, tmp));
    if (!file.open()) fail(path, "create temporary file in " + folder, errno);
    const int fd = file.get();

    // The descriptor stays open, and the file locked, until the rename is done.
    auto abandon = [&](const std::string& step, int err) {
        unlink(tmp.c_str());
        file.reset();
        fail(path, step, err);
    };

    // The owner first: a change of owner clears the set-id bits that the mode then restores.
    // A process that may not give the file away (not root) keeps it as its own.
    if (replacing && fchown(fd, old.st_uid, old.st_gid) != 0) {
        if (errno != EPERM && errno != EINVAL) abandon("set owner", errno);
        log::debug("cannot keep the owner of {}: {}", path, std::strerror(errno));
    }
    if (fchmod(fd, mode) != 0) abandon("set mode", errno);
    // Up to IOV_MAX pieces a call; a short write goes on from the byte where it stopped.
    std::vector<iovec> batch;
    for (std::size_t next = 0; next < pieces.size();) {
        batch.clear();
        for (; next < pieces.size() && batch.size() < IOV_MAX; ++next)
            if (!pieces[next].empty())
                batch.push_back({const_cast<char*>(pieces[next].data()), pieces[next].size()});
        std::size_t first = 0;
        while (first < batch.size()) {
            const int count = static_cast<int>(batch.size() - first);
            const ssize_t n = retry_on_eintr([&] { return writev(fd, &batch[first], count); });
            if (n < 0) abandon("write", errno);
            auto done = static_cast<std::size_t>(n);
            while (first < batch.size() && done >= batch[first].iov_len)
                done -= batch[first++].iov_len;
            if (first < batch.size()) {
                batch[first].iov_base = static_cast<char*>(batch[first].iov_base) + done;
                batch[first].iov_len -= done;
            }
        }
    }
    if (fsync(fd) != 0) abandon("fsync", errno);
    if (rename(tmp.c_str(), target.c_str()) != 0) abandon("rename", errno);
    // Written and flushed already: a failing close loses nothing.
    file.reset();

    // The rename itself reaches the disk only with the folder.
    UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.open()) fail(path, "open folder " + folder, errno);
    if (fsync(dir.get()) != 0 && errno != EINVAL) fail(path, "fsync folder " + folder, errno);
}

namespace {

// A file this large is read in parts at once, one thread each, up to READERS of them.
// Most of reading a large file into new memory is faulting that memory in, and threads
// fault in their own parts side by side; a part is no smaller than READ_PART.
constexpr std::size_t READ_PART = std::size_t(2) << 20;
constexpr std::size_t READERS = 8;

// Reads bytes [from, to) of `fd` into `into + from`; the bytes read, fewer where the file
// ended first, or -1 with `error` set.
ssize_t read_part(int fd, char* into, std::size_t from, std::size_t to, int& error) {
    std::size_t at = from;
    while (at < to) {
        const ssize_t n =
            retry_on_eintr([&] { return ::pread(fd, into + at, to - at, static_cast<off_t>(at)); });
        if (n < 0) {
            error = errno;
            return -1;
        }
        if (n == 0) break;
        at += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(at - from);
}

// Reads the first `size` bytes of `fd` into `into` in parts on several threads. True when
// every part was read whole; false when one was not: with `error` set when a part could not
// be read, 0 when the file ended before `size` (it shrank) and the bytes are not to be used.
bool read_in_parts(int fd, char* into, std::size_t size, int& error) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t parts =
        std::min({READERS, cores, std::max<std::size_t>(1, size / READ_PART)});
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t part = (size / parts + page - 1) / page * page;
    std::vector<int> errors(parts, 0);
    std::vector<char> whole(parts, 0);
    auto read_one = [&](std::size_t k) {
        const std::size_t from = std::min(size, k * part);
        const std::size_t to = k + 1 == parts ? size : std::min(size, from + part);
        whole[k] = read_part(fd, into, from, to, errors[k]) == static_cast<ssize_t>(to - from);
    };
    std::vector<std::thread> readers;
    readers.reserve(parts);  // so that only starting a thread can fail below
    std::size_t started = 1;
    for (; started < parts; ++started) {
        try {
            readers.emplace_back(read_one, started);
        } catch (const std::system_error&) {
            break;  // this thread reads the parts no thread was started for
        }
    }
    read_one(0);
    for (std::size_t k = started; k < parts; ++k) read_one(k);
    for (auto& t : readers) t.join();
    error = 0;
    for (int e : errors)
        if (e != 0) error = e;
    return std::all_of(whole.begin(), whole.end(), [](char w) { return w != 0; });
}

}  // namespace

FileText::~FileText() {
    if (mapped_) ::munmap(mapped_, mapped_size_);
}

FileText::FileText(FileText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)),
      room_(std::exchange(other.room_, 0)) {}

FileText& FileText::operator=(FileText&& other) noexcept {
    if (this != &other) {
        FileText gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, nullptr);
        mapped_size_ = std::exchange(other.mapped_size_, 0);
        room_ = std::exchange(other.room_, 0);
    }
    return *this;
}

void FileText::reserve(std::size_t bytes) {
    if (bytes <= room_) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t room = (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
    void* m = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    char* at = static_cast<char*>(m);
    if (size_ > 0) std::memcpy(at, data_, size_);
    if (mapped_) ::munmap(mapped_, mapped_size_);
    mapped_ = at;
    mapped_size_ = room;
    data_ = at;
    room_ = room;
}

FileText read_regular_file(const std::string& path, std::size_t max_size, std::string_view what) {
    const std::string named = std::string(what) + " " + path;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.open())
        throw std::runtime_error("cannot open " + named + ": " + std::strerror(errno));
    const int fd = file.get();
    auto refuse = [&](const std::string& why) { throw std::runtime_error(named + " " + why); };
    struct stat st {};
    if (::fstat(fd, &st) != 0) refuse(std::string("cannot be examined: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) refuse("is not a regular file");
    const std::string too_large = "is larger than " + std::to_string(max_size) + " bytes";
    if (static_cast<std::size_t>(st.st_size) > max_size) refuse(too_large);
    FileText text;
    // One byte more than the file holds, so that the read that finds its end needs no more
    // room; a file that grows while it is read gets more.
    const auto stated = static_cast<std::size_t>(st.st_size);
    text.reserve(stated + 1);
    // A large file is read in parts at once; the loop below then reads what it grew by and
    // finds its end. One that shrank meanwhile is read again from its start, in one part.
    auto cannot_read = [&](int error) {
        refuse(std::string("cannot be read: ") + std::strerror(error));
    };
    if (stated >= 2 * READ_PART) {
        int error = 0;
        if (read_in_parts(fd, text.data_, stated, error)) {
            if (::lseek(fd, static_cast<off_t>(stated), SEEK_SET) < 0) cannot_read(errno);
            text.size_ = stated;
        } else if (error != 0) {
            cannot_read(error);
        }
    }
    for (;;) {
        if (text.size_ == text.room_) text.reserve(std::min(text.room_ * 2, max_size + 1));
        const ssize_t n = retry_on_eintr(
            [&] { return ::read(fd, text.data_ + text.size_, text.room_ - text.size_); });
        if (n < 0) cannot_read(errno);
        if (n == 0) break;
        text.size_ += static_cast<std::size_t>(n);
        if (text.size_ > max_size) refuse(too_large);
    }
    return text;
}

}  // namespace vanta::kel
