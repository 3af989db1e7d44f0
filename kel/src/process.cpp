// Child processes through posix_spawnp. Every pipe end is made close-on-exec, so a child
// started by another thread at the same moment never inherits it (an inherited write end
// would keep our read end from ever seeing its end of file). The parent waits on a pidfd
// beside the two pipes, so a child that closes its output early and keeps running is still
// stopped at the deadline; where no pidfd can be had, the wait falls back to short polls.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vanta/kel/constants.hpp>
#include <vanta/kel/fd.hpp>
#include <vanta/kel/process.hpp>

extern char** environ;

namespace vanta::kel::process {
namespace {

using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

std::string describe(int err) {
    return std::error_code(err, std::generic_category()).message();
}

[[noreturn]] void fail(const std::string& program, const std::string& what, int err) {
    throw ProcessError("cannot start " + program + ": " + what + ": " + describe(err));
}

// A pipe whose two ends are close-on-exec and whose read end does not block.
void make_pipe(const std::string& program, Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(program, "pipe", errno);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    int flags = ::fcntl(read_end.get(), F_GETFL);
    if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        fail(program, "pipe", errno);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// Owns the started child until it has been reaped: whatever way the parent leaves (a
// time-out, an exception while reading), the child is killed and waited for.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            wait(0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool reaped() const { return reaped_; }
    int status() const { return status_; }

    // Waits for the child (blocking, or only looking when options is WNOHANG).
    bool wait(int options) {
        if (reaped_) return true;
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, options);
            if (r == pid_) {
                reaped_ = true;
                status_ = status;
                return true;
            }
            if (r == 0) return false;
            if (errno == EINTR) continue;
            // ECHILD: someone else reaped it (SIGCHLD ignored); nothing left to wait for.
            reaped_ = true;
            status_ = -1;
            return true;
        }
    }

    void kill_and_reap() {
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        wait(0);
    }

private:
    pid_t pid_;
    bool reaped_ = false;
    int status_ = -1;
};

int exit_status_of(int status) {
    if (status < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reads what the pipe holds right now into out; false once the writer side is closed.
bool drain(Fd& fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            fd.reset();
            return false;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        fd.reset();  // a read error ends the capture of this pipe
        return false;
    }
}

// The program's secrets: its environment passes to every child but for these.
constexpr std::string_view WITHHELD_FROM_CHILDREN[] = {B8_PASSWORD_ENV};

// The environment a child starts with: this program's, less its secrets.
std::vector<char*> child_environment() {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (std::find(std::begin(WITHHELD_FROM_CHILDREN), std::end(WITHHELD_FROM_CHILDREN), name) ==
            std::end(WITHHELD_FROM_CHILDREN))
            env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

// posix_spawn attributes and file actions, destroyed on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool have_actions = false;
    bool have_attr = false;
    ~SpawnSetup() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }
};

// File actions of a child: standard input from /dev/null, standard output and error on
// `out_fd` and `err_fd`. dup2 clears close-on-exec on the copies; the originals close at exec.
void set_file_actions(SpawnSetup& setup, const std::string& program, int out_fd, int err_fd) {
    int rc = posix_spawn_file_actions_init(&setup.actions);
    if (rc != 0) fail(program, "file actions", rc);
    setup.have_actions = true;
    if ((rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) ||
        (rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1)) ||
        (rc = posix_spawn_file_actions_adddup2(&setup.actions, err_fd, 2)))
        fail(program, "file actions", rc);
}

// Attributes of a child: it starts with no blocked signal and with the default action for
// the signals a parent commonly ignores, whatever the calling thread has set.
void set_attributes(SpawnSetup& setup, const std::string& program) {
    int rc = posix_spawnattr_init(&setup.attr);
    if (rc != 0) fail(program, "spawn attributes", rc);
    setup.have_attr = true;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    if ((rc = posix_spawnattr_setsigmask(&setup.attr, &empty)) ||
        (rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults)) ||
        (rc =
             posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)))
        fail(program, "spawn attributes", rc);
}

// Starts argv[0], looked up on PATH, with its output on `out_fd` and `err_fd` and the
// child environment; its process id.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    const std::string& program = argv.front();
    SpawnSetup setup;
    set_file_actions(setup, program, out_fd, err_fd);
    set_attributes(setup, program);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<char*> env = child_environment();
    pid_t pid = -1;
    int rc =
        posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), env.data());
    if (rc != 0) fail(program, "spawn", rc);
    return pid;
}

// The descriptors that one wait of the capture looks at, each in its slot (-1: not looked at).
struct WaitSet {
    pollfd fds[3];
    nfds_t n = 0;
    int out_slot = -1, err_slot = -1, pid_slot = -1;

    int add(int fd) {
        fds[n] = {fd, POLLIN, 0};
        return static_cast<int>(n++);
    }
    bool ready(int slot) const { return slot >= 0 && fds[slot].revents != 0; }
};

// Reads the child's two pipes into `result` until the child has exited or the deadline
// has come, whichever is first. A child that exits is reaped; one still running at the
// deadline is left to the caller.
void capture(Child& child, const Fd& pidfd, Fd& out_read, Fd& err_read, Clock::time_point deadline,
             const std::string& program, Result& result) {
    bool out_open = true, err_open = true;
    for (;;) {
        if (!out_open && !err_open) {
            // Both pipes ended: only the exit is left to wait for, still against the deadline.
            if (child.wait(WNOHANG)) return;
        }
        auto now = Clock::now();
        if (now >= deadline) return;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();

        WaitSet w;
        if (out_open) w.out_slot = w.add(out_read.get());
        if (err_open) w.err_slot = w.add(err_read.get());
        if (pidfd.open()) {
            w.pid_slot = w.add(pidfd.get());
        } else {
            left = std::min<long long>(left, 20);  // no pidfd: look at the child now and then
        }
        int ready = ::poll(w.fds, w.n, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            throw ProcessError("waiting for " + program + " failed: " + describe(err));
        }
        if (w.ready(w.out_slot)) out_open = drain(out_read, result.out);
        if (w.ready(w.err_slot)) err_open = drain(err_read, result.err);
        bool exited = w.pid_slot >= 0 ? w.ready(w.pid_slot) : child.wait(WNOHANG);
        if (exited) {
            // The child is gone. What it wrote is already in the pipes; a descendant that
            // still holds them open is not waited for.
            child.wait(0);
            if (out_open) drain(out_read, result.out);
            if (err_open) drain(err_read, result.err);
            return;
        }
    }
}

}  // namespace

Result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    if (argv.empty() || argv.front().empty())
        throw ProcessError("cannot start a child process: empty program name");
    const std::string& program = argv.front();
    const auto deadline = Clock::now() + timeout;

    Fd out_read, out_write, err_read, err_write;
    make_pipe(program, out_read, out_write);
    make_pipe(program, err_read, err_write);
    Child child(spawn(argv, out_write.get(), err_write.get()));
    out_write.reset();
    err_write.reset();

    Fd pidfd(open_pidfd(child.pid()));
    Result result;
    capture(child, pidfd, out_read, err_read, deadline, program, result);

    if (!child.reaped() && !child.wait(WNOHANG)) {
        child.kill_and_reap();
        throw TimeoutError(program + " did not finish within " + std::to_string(timeout.count()) +
                           " ms and was killed");
    }
    result.exit_status = exit_status_of(child.status());
    return result;
}

void ignore_broken_pipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace vanta::kel::process
