// The rules file is replaced whole: readers, reloads and crashes never meet a partly
// written file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <regex>
#include <thread>
#include <tuple>
#include <vanta/kel/atomic_file.hpp>

#include "client_fixture.hpp"

namespace vanta::kel::vex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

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

uid_t owner_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}
gid_t group_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

// The file's owner and group survive a save: a rules file owned by the media server's user
// stays its own. A process that may not give the file away keeps the save and owns it.
// A text in many more pieces than one system call takes, some empty, one large: the file
// holds them all in order. When the disk fills in the middle of one call, the save fails
// and the old file stays.
TEST(WriteFileAtomic, TextInManyPiecesIsWrittenWholeOrNotAtAll) {
    TempDir dir;
    const std::string path = dir.path() + "/f.conf";
    std::vector<std::string> texts;
    for (int i = 0; i < 5000; ++i)
        texts.push_back(i % 7 == 0 ? std::string() : std::string(1 + i % 300, 'a' + i % 26));
    texts[2500] = std::string(3 << 20, 'z');
    const std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::string whole;
    for (const auto& t : texts) whole += t;

    write_file_atomic(path, std::span<const std::string_view>(pieces));
    EXPECT_EQ(read_text(path), whole);

    write_file_atomic(path, "old");
    {
        testbed::FileSizeLimit full(whole.size() / 2);
        EXPECT_THROW(write_file_atomic(path, std::span<const std::string_view>(pieces)),
                     std::runtime_error);
    }
    EXPECT_EQ(read_text(path), "old");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

// A file is read whole at any size: around the pages its text is held in, around the size
// from which it is read in parts at once and the parts' edges, at the size limit and one
// byte past it, and a file whose size says nothing of what it holds (the kernel's own), read
// on past the room it was given.
TEST(ReadRegularFile, TextOfAnySizeIsReadWhole) {
    TempDir dir;
    const std::string path = dir.path() + "/f.conf";
    std::mt19937 random(7);
    // A file of `in_parts` bytes or more is read in parts of `part` bytes or more.
    const std::size_t page = 4096, part = 2 << 20, in_parts = 2 * part;
    for (std::size_t size :
         {std::size_t(0), std::size_t(1), page - 1, page, page + 1, part - 1, part, part + 1,
          in_parts - 1, in_parts, in_parts + 1, 3 * part + 7, 17 * part + page + 1}) {
        SCOPED_TRACE(size);
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; i += 4) {
            const std::uint32_t r = random();
            std::memcpy(text.data() + i, &r, std::min<std::size_t>(4, size - i));
        }
        write_file_atomic(path, text);
        const FileText read = read_regular_file(path, size, "rules file");
        ASSERT_EQ(read.size(), text.size());
        const auto differ = std::mismatch(text.begin(), text.end(), read.view().begin());
        EXPECT_EQ(differ.first, text.end())
            << "first wrong byte at " << differ.first - text.begin();
        if (size > 0) {
            EXPECT_THAT([&] { read_regular_file(path, size - 1, "rules file"); },
                        ThrowsMessage<std::runtime_error>(HasSubstr("is larger than")));
        }
    }

    // Its size is 0, and it holds a line of this form for each mapping and each of their
    // figures, many pages of them.
    const FileText maps = read_regular_file("/proc/self/smaps", 1 << 30, "map");
    std::string_view rest = maps.view();
    EXPECT_GT(rest.size(), 4 * page);
    ASSERT_EQ(rest.back(), '\n');
    const std::regex line(R"([0-9a-f]+-[0-9a-f]+ [-rwxps]{4} .*|[A-Za-z_]+:.*)");
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;
         rest.remove_prefix(end + 1))
        ASSERT_TRUE(std::regex_match(std::string(rest.substr(0, end)), line))
            << rest.substr(0, end);
    EXPECT_THAT([] { read_regular_file("/proc/self/smaps", 100, "map"); },
                ThrowsMessage<std::runtime_error>(HasSubstr("is larger than 100 bytes")));
}

TEST(WriteFileAtomic, OwnerAndGroupAreKeptWhenTheProcessMay) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir dir;
    const std::string path = dir.path() + "/rules.conf";
    write_file_atomic(path, "one");
    ASSERT_EQ(chown(path.c_str(), 4321, 8765), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    write_file_atomic(path, "two");
    EXPECT_EQ(read_text(path), "two");
    EXPECT_EQ(owner_of(path), 4321u);
    EXPECT_EQ(group_of(path), 8765u);
    EXPECT_EQ(mode_of(path), 0640u);

    // As another user, in a folder it may write to, over a file it may write but not own.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        try {
            write_file_atomic(path, "three");
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text(path), "three");
    EXPECT_EQ(owner_of(path), 65534u);
    EXPECT_EQ(mode_of(path), 0666u);
    EXPECT_EQ(entries_in(dir.path()), 1u);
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

// A rules file in a folder of its own, holding the first of the two big documents.
class WriteFileAtomicBigFile : public ::testing::Test {
protected:
    TempDir dir;
    const std::string path = dir.path() + "/rules.conf";
    json a, b;
    std::string ta, tb;
    void SetUp() override {
        std::tie(a, b) = big_documents();
        ta = dump_indented(a);
        tb = dump_indented(b);
        write_file_atomic(path, ta);
    }
};

TEST_F(WriteFileAtomicBigFile, ConcurrentReaderSeesOnlyWholeFiles) {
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
TEST_F(WriteFileAtomicBigFile, KilledSaverNeverLeavesABrokenFile) {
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
    // The next save removes the temporary files that the killed savers left behind.
    write_file_atomic(path, ta);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

// Savers in two processes and in two threads at once: none removes a temporary file that
// another is still writing, so every save succeeds, and nothing is left behind.
TEST_F(WriteFileAtomicBigFile, ConcurrentSaversNeverRemoveEachOthersFiles) {
    constexpr int SAVES = 25;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        try {
            for (int i = 0; i < SAVES; ++i) write_file_atomic(path, tb);
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    std::atomic<int> failed{0};
    auto saver = [&](const std::string& text) {
        for (int i = 0; i < SAVES; ++i) {
            try {
                write_file_atomic(path, text);
            } catch (const std::exception&) {
                ++failed;
            }
        }
    };
    std::thread other(saver, ta);
    saver(tb);
    other.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a save in the other process failed";
    EXPECT_EQ(failed.load(), 0);
    std::string t = read_text(path);
    EXPECT_TRUE(t == ta || t == tb);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
}  // namespace vanta::kel::vex::test
