#include "world.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vanta/kel/maes/server.hpp>
#include <vanta/kel/process.hpp>
#include <vanta/kel/tork/constants.hpp>
#include <vanta/kel/vex/client.hpp>

#include "testbed/media_server_hls.hpp"
#include "testbed/segments.hpp"

namespace vanta::kel::e2e {

namespace {

constexpr const char* NAMESPACE_ENV = "KEL_E2E_NAMESPACE";

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("cannot make the private namespace: " + what + ": " +
                             std::strerror(errno));
}

void loopback_up() {
    // Carries no traffic; the interface ioctls just need some socket as their handle.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) fail("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // SIOCSIFFLAGS writes the whole set of flags, so the present ones are read first and kept.
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        ::close(fd);
        fail("reading the loopback interface");
    }
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
        ::close(fd);
        fail("bringing the loopback interface up");
    }
    ::close(fd);
}

std::string random_password() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string p;
    // `sizeof` counts the terminating NUL: 37 - 1 = 36 characters, so the index runs from 0 to 35.
    for (int i = 0; i < 32; ++i) p.push_back(alphabet[gen() % (sizeof alphabet - 1)]);
    return p;
}

}  // namespace

bool inside_private_namespace() {
    const char* v = std::getenv(NAMESPACE_ENV);
    return v != nullptr && std::string(v) == "1";
}

void enter_private_namespace(int argc, char** argv) {
    // The variable tells the two passes apart. It is set before the exec and inherited, so the
    // second pass skips this block instead of re-executing for ever.
    if (!inside_private_namespace()) {
        char self[4096];
        // readlink does not terminate its result; one byte stays free for the NUL.
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) fail("finding this program");
        self[n] = '\0';
        ::setenv(NAMESPACE_ENV, "1", 1);
        std::vector<std::string> words = {"unshare", "--net", "--mount"};
        // Without root, a user namespace of its own gives the rights for the other two.
        if (::geteuid() != 0) words.push_back("--map-root-user");
        // The `--` ends unshare's own options. As root, a program started with `-v` becomes
        // `unshare --net --mount -- <self> -v`.
        words.insert(words.end(), {"--", self});
        for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
        std::vector<char*> args;
        // These pointers lead into the strings of `words`, which must not change from here to the
        // exec.
        for (auto& w : words) args.push_back(w.data());
        args.push_back(nullptr);
        // A successful exec discards whatever stdio still holds in its buffers.
        std::fflush(stdout);
        std::fflush(stderr);
        ::execvp("unshare", args.data());
        // Reached only when execvp failed, since it does not return otherwise.
        fail("running unshare");
    }
    loopback_up();
    // The directory itself is made on the host's file system and stays there; only the tmpfs
    // mounted over it is private.
    if (::mkdir("/etc/nimble", 0755) != 0 && errno != EEXIST) fail("making /etc/nimble");
    if (::mount("tmpfs", "/etc/nimble", "tmpfs", 0, "mode=0755") != 0)
        fail("mounting a tmpfs on /etc/nimble");
}

std::string maes_binary() {
#ifdef KEL_MAES_BINARY
    return KEL_MAES_BINARY;
#else
    return "kel-maes";
#endif
}

// ---------------------------------------------------------------------------------------

MaesProcess::MaesProcess(const std::vector<std::string>& args, const std::string& folder,
                         const std::vector<std::pair<std::string, std::string>>& env) {
    // Shared by all instances, so processes started in one folder get files of their own:
    // maes-1.out, then maes-2.out.
    static int serial = 0;
    std::string stem = folder + "/maes-" + std::to_string(++serial);
    out_path_ = stem + ".out";
    err_path_ = stem + ".err";
    std::vector<std::string> words = {maes_binary()};
    words.insert(words.end(), args.begin(), args.end());
    pid_ = spawn(words, out_path_, err_path_, env);
}

MaesProcess::~MaesProcess() {
    if (pid_ > 0) stop(SIGKILL);
}

std::string MaesProcess::out() const {
    return testbed::read_text(out_path_);
}
std::string MaesProcess::err() const {
    return testbed::read_text(err_path_);
}

// Also reaps the child. Once waitpid has collected it, the status is kept and `pid_` becomes -1,
// so no later call can signal or wait for a process that has been given the same pid.
bool MaesProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        pid_ = -1;
        return false;
    }
    return true;
}

int MaesProcess::stop(int signal) {
    if (running()) {
        ::kill(pid_, signal);
        // Polling through running() collects the status as soon as the child ends. After 10
        // seconds SIGKILL follows, with a wait that blocks.
        if (!eventually([&] { return !running(); }, std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
    }
    // The raw wait status, not the exit code: exit code 3 reads as 768, death by SIGKILL as 9. A
    // child that had already ended gives its earlier status.
    return status_;
}

std::size_t subscriptions() {
    return maes::subscription_patterns(maes::endpoint_names()).size();
}

// Blocks until the run is over, and unlike World::start_maes hands over no KEL_B8_PASSWORD.
ToolRun run_maes(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    std::vector<std::string> words = {maes_binary()};
    words.insert(words.end(), args.begin(), args.end());
    auto r = process::run(words, limit);
    return ToolRun{r.exit_status, r.out, r.err};
}

// ---------------------------------------------------------------------------------------

World::World() : folder_("kel-e2e") {
    if (!inside_private_namespace())
        throw std::runtime_error("the end-to-end world runs only inside its private namespace");
    b8_password_ = random_password();
    store_ = std::make_unique<testbed::RedisServer>(std::nullopt, 6371);
    store_b8_ = std::make_unique<testbed::RedisServer>(b8_password_, 6378);
    media_ = std::make_unique<testbed::MediaServerStandIn>(8077, 1923);
    media_->rules_path(RULES_PATH);
    core_ = std::make_unique<testbed::CoreApiStandIn>(5000);
    adapters_ = std::make_unique<testbed::AdapterStandIns>(
        tork::ENDPOINTS, testbed::AdapterStandIns::Ports::OfTheRows);
    // The media server's rules file as a fresh installation has it.
    std::ofstream(RULES_PATH) << dump_indented(vex::rules_template(), 4);
    serve_outputs({});
}

World::~World() = default;

// The caller owns the process. Its output files lie in the world's folder, so it should go before
// the World does.
std::unique_ptr<MaesProcess> World::start_maes(const std::vector<std::string>& args) {
    return std::make_unique<MaesProcess>(
        args, folder(),
        std::vector<std::pair<std::string, std::string>>{{"KEL_B8_PASSWORD", b8_password_}});
}

void World::publish(const std::string& channel, const std::string& message) {
    // Port 6371 is that of `store_`. A message without subscribers is no error, as redis-cli still
    // exits with 0.
    auto r =
        process::run({"redis-cli", "-h", "127.0.0.1", "-p", "6371", "PUBLISH", channel, message},
                     std::chrono::seconds(10));
    if (r.exit_status != 0) throw std::runtime_error("redis-cli PUBLISH failed: " + r.err);
}

std::optional<std::string> World::get(const std::string& key) {
    return store_->get(key);
}
long long World::ttl(const std::string& key) {
    return store_->ttl(key);
}

std::string World::rules_text() const {
    return testbed::read_text(RULES_PATH);
}
json World::rules() const {
    return parse_json(rules_text());
}

std::vector<std::string> World::cameras_of(const std::string& uid) const {
    std::vector<std::string> ids;
    json r = rules();
    // A camera without `ch_uid` counts as having an empty one.
    for (const auto& c : r["SyncResponse"]["Cameras"])
        if (c.value("ch_uid", "") == uid) ids.push_back(dump_line(c["id"]));
    return ids;
}

std::vector<json> World::posts(testbed::AdapterStandIn& adapter, const std::string& uid) {
    return testbed::channel_posts(adapter.server(), uid);
}

std::size_t World::deletes(testbed::AdapterStandIn& adapter, const std::string& uid) {
    return adapter.server().count("DELETE", "/epi/channels/" + uid);
}

// An output with pipes "a" and "b" becomes one application with two streams, one group, and two
// HLS streams.
void World::serve_outputs(const std::vector<Output>& outputs) {
    testbed::StatusDocuments docs;
    std::vector<json> groups;
    std::vector<testbed::Camera> cameras;
    for (const auto& o : outputs) {
        std::vector<testbed::OutputStream> streams;
        for (const auto& p : o.pipes) {
            testbed::OutputStream s{p};
            // An empty codec name scripts a stream whose video codec is missing.
            if (!o.video) s.vcodec = "";
            streams.push_back(s);
            testbed::HlsStream hls{o.uid, p, o.sequence};
            hls.segment = testbed::audio_late_segment(o.audio_delay);
            testbed::serve_hls_stream(media_->hls(), hls);
        }
        docs.output_status.push_back(testbed::output_application(o.uid, streams));
        groups.push_back(testbed::abr_group(o.uid, o.pipes));
    }
    docs.output_settings = testbed::output_settings(groups);
    docs.input_status = testbed::input_status(cameras);
    // Served once, after the loop, because the documents cover all outputs together.
    testbed::serve_status(media_->manage(), docs);
}

}  // namespace vanta::kel::e2e
