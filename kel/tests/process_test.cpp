#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vanta/kel/process.hpp>
#include <vector>

extern char** environ;

namespace process = vanta::kel::process;
using namespace std::chrono_literals;

namespace {

// Processes whose parent is this test process, zombies included.
std::set<pid_t> children() {
    std::set<pid_t> found;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // it ended meanwhile
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) found.insert(std::stoi(name));
    }
    return found;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Checks that a block of runs leaves neither a child process nor a descriptor behind.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        children_before_ = children();
        fds_before_ = open_descriptors();
    }
    void TearDown() override {
        EXPECT_EQ(children(), children_before_) << "a child process (or zombie) was left";
        EXPECT_EQ(open_descriptors(), fds_before_) << "a descriptor was left open";
    }

private:
    std::set<pid_t> children_before_;
    std::size_t fds_before_ = 0;
};

process::Result sh(const std::string& script, std::chrono::milliseconds timeout = 10s) {
    return process::run({"/bin/sh", "-c", script}, timeout);
}

}  // namespace

TEST_F(ProcessTest, ExitStatusAndCapturedOutput) {
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"/bin/true"}, 0, "", ""},
        {{"true"}, 0, "", ""},  // found on PATH
        {{"false"}, 1, "", ""},
        {{"/bin/sh", "-c", "exit 3"}, 3, "", ""},
        {{"/bin/sh", "-c", "exit 255"}, 255, "", ""},
        {{"/bin/sh", "-c", "printf out; printf err >&2; exit 7"}, 7, "out", "err"},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
        {{"/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, "", ""},
        // Standard input is /dev/null: a reader sees its end at once instead of waiting.
        {{"/bin/sh", "-c", "cat; echo read-done"}, 0, "read-done\n", ""},
        // Arguments reach the program unchanged, with no shell reading them.
        {{"printf", "%s|", "a b", "$HOME", ";", "-v", "*", ""}, 0, "a b|$HOME|;|-v|*||", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        auto result = process::run(c.argv, 10s);
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// The environment a child sees, one "NAME=value" a member.
std::multiset<std::string> environment_of_child() {
    auto result = process::run({"env", "-0"}, 10s);
    std::multiset<std::string> found;
    std::istringstream in(result.out);
    for (std::string entry; std::getline(in, entry, '\0');) found.insert(entry);
    return found;
}

TEST_F(ProcessTest, ChildGetsTheEnvironmentWithoutTheProgramsSecrets) {
    const char* previous = std::getenv("KEL_B8_PASSWORD");
    const std::string kept = previous ? previous : "";
    ::setenv("KEL_B8_PASSWORD", "b8-secret-value", 1);
    ::setenv("KEL_TEST_PLAIN", "plain value", 1);
    std::multiset<std::string> expected;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("KEL_B8_PASSWORD=", 0) != 0) expected.insert(*e);
    std::multiset<std::string> seen = environment_of_child();
    auto secret = sh("printf %s \"${KEL_B8_PASSWORD-unset}\"");
    if (previous)
        ::setenv("KEL_B8_PASSWORD", kept.c_str(), 1);
    else
        ::unsetenv("KEL_B8_PASSWORD");
    ::unsetenv("KEL_TEST_PLAIN");

    EXPECT_EQ(secret.out, "unset");
    // Everything else, PATH and HOME among it, is passed on.
    std::vector<std::string> added, lost;
    std::set_difference(seen.begin(), seen.end(), expected.begin(), expected.end(),
                        std::back_inserter(added));
    std::set_difference(expected.begin(), expected.end(), seen.begin(), seen.end(),
                        std::back_inserter(lost));
    EXPECT_TRUE(added.empty()) << ::testing::PrintToString(added);
    EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost);
    EXPECT_EQ(seen.count("KEL_TEST_PLAIN=plain value"), 1u);
    EXPECT_EQ(seen.count("PATH=" + std::string(std::getenv("PATH"))), 1u);
}

TEST_F(ProcessTest, ChattyChildOnBothPipesIsDrained) {
    // Far more than a pipe holds, on both pipes in turn: a parent that read only one pipe,
    // or only after the exit, would leave the child blocked until the deadline.
    auto result =
        sh("i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero | tr '\\0' o;"
           " head -c 50000 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done",
           60s);
    EXPECT_EQ(result.exit_status, 0);
    ASSERT_EQ(result.out.size(), 4'000'000u);
    ASSERT_EQ(result.err.size(), 2'000'000u);
    EXPECT_EQ(result.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(result.err.find_first_not_of('e'), std::string::npos);
}

TEST_F(ProcessTest, ChildPastItsDeadlineIsKilledAndReaped) {
    const std::string scripts[] = {
        "exec sleep 30",
        "printf partial; exec sleep 30",
        // Output closed early, still running: the exit itself is waited for, with the deadline.
        "exec >&- 2>&-; exec sleep 30",
        // Ignores the polite signals.
        "trap '' TERM INT HUP; exec sleep 30",
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script);
        EXPECT_THROW(sh(script, 300ms), process::TimeoutError);
    }
}

TEST_F(ProcessTest, TimeoutIsAProcessErrorNamingTheProgram) {
    try {
        process::run({"sleep", "30"}, 100ms);
        FAIL() << "no time-out";
    } catch (const process::ProcessError& e) {
        EXPECT_NE(std::string(e.what()).find("sleep"), std::string::npos) << e.what();
    }
}

TEST_F(ProcessTest, DescendantHoldingThePipesDoesNotHoldTheCaller) {
    // The shell exits at once; its background sleep keeps both pipes open. The run ends with
    // the shell and returns what the shell wrote.
    auto result = sh("sleep 30 & echo $!", 20s);
    EXPECT_EQ(result.exit_status, 0);
    const pid_t orphan = std::stoi(result.out);
    EXPECT_GT(orphan, 0);
    ::kill(orphan, SIGKILL);
}

TEST_F(ProcessTest, MissingProgramIsAProcessErrorNamingIt) {
    const std::vector<std::vector<std::string>> cases = {
        {"kel-no-such-program-4711"},
        {"/nonexistent/kel-no-such-program-4711", "-v"},
        {"/dev/null"},  // exists, not executable
    };
    for (const auto& argv : cases) {
        SCOPED_TRACE(argv.front());
        try {
            process::run(argv, 5s);
            FAIL() << "started";
        } catch (const process::TimeoutError&) {
            FAIL() << "reported as a time-out";
        } catch (const process::ProcessError& e) {
            EXPECT_NE(std::string(e.what()).find(argv.front()), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(process::run({}, 1s), process::ProcessError);
}

TEST_F(ProcessTest, ManyThreadsAtOnce) {
    // As the checker's pool does: many children at the same moment, each run seeing only its
    // own child's output, with some runs timing out among them.
    constexpr int kThreads = 32;
    constexpr int kRuns = 8;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong, &failed] {
            for (int i = 0; i < kRuns; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                try {
                    auto result = process::run(
                        {"/bin/sh", "-c", "printf %s \"$1\"; printf %s \"$1\" >&2; exit $2", "sh",
                         id, std::to_string(i)},
                        30s);
                    if (result.out != id || result.err != id || result.exit_status != i) ++wrong;
                    if (t % 8 == 0 && i == 0) {
                        EXPECT_THROW(process::run({"sleep", "30"}, 200ms), process::TimeoutError);
                    }
                } catch (const std::exception&) {
                    ++failed;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

TEST_F(ProcessTest, ChildStartsWithTheDefaultActionForBrokenPipes) {
    process::ignore_broken_pipes();
    // A shell that ignores SIGPIPE survives its own kill; with the default it ends by it.
    EXPECT_EQ(sh("kill -PIPE $$; exit 0").exit_status, 128 + SIGPIPE);
    // A writer into a pipe whose reader has gone is ended by the signal, not told EPIPE.
    EXPECT_EQ(sh("(yes; echo $? >&2) | head -c 1 >/dev/null").err,
              std::to_string(128 + SIGPIPE) + "\n");
}

namespace {
std::atomic<int> interruptions{0};
void count_interruption(int) {
    ++interruptions;
}
}  // namespace

TEST_F(ProcessTest, SignalsDuringTheWaitDoNotBreakTheRun) {
    // A handler without SA_RESTART makes poll, read and waitpid fail with EINTR.
    struct sigaction action {
    }, previous{};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t runner = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread pest([&] {
        while (!done) {
            ::pthread_kill(runner, SIGUSR1);
            std::this_thread::sleep_for(2ms);
        }
    });
    process::Result result;
    EXPECT_NO_THROW(result = sh("sleep 0.3; printf done; printf e >&2", 20s));
    EXPECT_THROW(sh("sleep 30", 300ms), process::TimeoutError);
    done = true;
    pest.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(interruptions.load(), 0);
    EXPECT_EQ(result.out, "done");
    EXPECT_EQ(result.err, "e");
    EXPECT_EQ(result.exit_status, 0);
}
