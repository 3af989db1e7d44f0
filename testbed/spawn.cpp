/*
 * Turns the words and the environment into the null-ended pointer arrays that posix_spawnp takes,
 * describes the child's descriptors and signals, and starts it. The pointers lead into local
 * strings, which stay untouched until the call is over. A failed start becomes an exception; how
 * the program ends later is learned through the returned pid.
 */
#include "testbed/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vanta::kel::testbed {

pid_t spawn(const std::vector<std::string>& words, const std::string& out_path,
            const std::string& err_path,
            const std::vector<std::pair<std::string, std::string>>& env) {
    if (words.empty()) throw std::invalid_argument("spawn: no program given");
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (auto& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words;
    for (char** e = environ; *e != nullptr; ++e) env_words.emplace_back(*e);
    for (const auto& [k, v] : env) env_words.push_back(k + "=" + v);
    // Pointers are taken only once env_words is complete: a growing vector moves its strings, and
    // pointers taken earlier would dangle.
    std::vector<char*> envp;
    for (auto& e : env_words) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!out_path.empty())
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    if (!err_path.empty())
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    // The program starts with SIGPIPE at its default action, as a service manager starts
    // it, whatever this process (a test with HTTP stand-ins, which ignore it) has set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without this flag the set of signals above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number itself, so strerror gets rc and not errno.
    if (rc != 0)
        throw std::runtime_error("cannot start " + words.front() + ": " + std::strerror(rc));
    return pid;
}

}  // namespace vanta::kel::testbed
