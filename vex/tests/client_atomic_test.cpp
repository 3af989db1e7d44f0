// The rules file is replaced whole: readers, reloads and crashes never meet a partly
// written file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vanta/kel/atomic_file.hpp>

#include "client_fixture.hpp"

namespace vanta::kel::vex::test {
namespace {

using ::testing::HasSubstr;

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::size_t entries_in(const std::string& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                  std::filesystem::directory_iterator()));
}

TEST(WriteFileAtomic, ModesLinksAndFailures) {
    TempDir dir;
    const std::string path = dir.path() + "/f.conf";

    mode_t mask = umask(027);
    write_file_atomic(path, "one");
    umask(mask);
    EXPECT_EQ(read_text(path), "one");
    EXPECT_EQ(mode_of(path), 0640u);  // a new file: 0666 less the umask

    chmod(path.c_str(), 0604);
    write_file_atomic(path, "two");
    EXPECT_EQ(read_text(path), "two");
    EXPECT_EQ(mode_of(path), 0604u);  // kept

    // A link is followed; it stays a link.
    const std::string link = dir.path() + "/link.conf";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    write_file_atomic(link, "three");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_text(path), "three");

    const std::string missing = dir.path() + "/no/such/folder/f.conf";
    try {
        write_file_atomic(missing, "x");
        FAIL() << "write into a missing folder succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(missing));
    }
    EXPECT_EQ(entries_in(dir.path()), 2u);  // no temporary file left
}

// Two documents of a few megabytes, so that a write takes long enough to be caught in
// the middle.
std::pair<json, json> big_documents() {
    json a = rules_template(), b = rules_template();
    for (int i = 0; i < 4000; ++i) {
        json cam = {{"id", i},           {"url", "udp://239.0.0.1:" + std::to_string(i)},
                    {"ip", "239.0.0.1"}, {"port", std::to_string(i)},
                    {"protocol", "udp"}, {"ch_uid", "c" + std::to_string(i % 97)}};
        a["SyncResponse"]["Cameras"].push_back(cam);
        cam["protocol"] = "http";
        b["SyncResponse"]["Cameras"].push_back(cam);
        b["SyncResponse"]["Cameras"].push_back(cam);
    }
    return {a, b};
}

TEST(WriteFileAtomic, ConcurrentReaderSeesOnlyWholeFiles) {
    TempDir dir;
    const std::string path = dir.path() + "/rules.conf";
    auto [a, b] = big_documents();
    const std::string ta = dump_indented(a), tb = dump_indented(b);
    write_file_atomic(path, ta);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 30; ++i) write_file_atomic(path, i % 2 ? ta : tb);
        done = true;
    });
    int reads = 0, partial = 0;
    while (!done) {
        std::string t = read_text(path);
        ++reads;
        if (t != ta && t != tb) ++partial;
    }
    writer.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(partial, 0);
}

// A process killed with SIGKILL in the middle of its saves leaves either the old or the
// new rules file, never a file that does not parse.
TEST(WriteFileAtomic, KilledSaverNeverLeavesABrokenFile) {
    TempDir dir;
    const std::string path = dir.path() + "/rules.conf";
    auto [a, b] = big_documents();
    const std::string ta = dump_indented(a), tb = dump_indented(b);
    write_file_atomic(path, ta);
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(trial);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child saves as the supervisor does, over and over, until it is killed.
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            VEXClientSettings s;
            s.rules_path = path;
            s.api.port = 1;  // nothing to reload; the failure is only printed
            s.store.port = 1;
            VEXClient client(s);
            for (int i = 0;; ++i) {
                client.rules() = i % 2 ? a : b;
                client.save();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        std::string t = read_text(path);
        EXPECT_TRUE(t == ta || t == tb)
            << "rules file of " << t.size() << " bytes is neither document";
        EXPECT_NO_THROW(parse_json(t));
    }
}

}  // namespace
}  // namespace vanta::kel::vex::test
