// A refresh burst through the whole supervisor: N channels of 4 pipes whose rules file
// already holds them all lose their pipes keys at once (a store restarted without its
// data), and the stream checker, with its real pause, asks for their refresh. A round
// lasts until every pipes key is back and the event queue is empty (a notice published
// behind the burst has been handled). During the burst, error events of a channel of the
// wep adapter are published every 250 ms; their latency is from the PUBLISH to the
// adapter's POST. Counted per round: the refresh requests sent, the error events of the
// burst's channels, and the burst's channels switched to another input group (their
// streams stay healthy all along, so the goal is none).
//
// Beside it, in the same rounds, two floors. The one-write floor: one write of the rules
// file that holds the same N channels, and one reload. The request floor, once the round's
// burst is over: what the loop asks and stores for every channel's notice, sent by a
// minimal client one channel after another, each request waiting for its reply (the four
// core-API documents, parsed; the store commands of the notice, of its publication's
// slot keys, of its refresh marker and of the unsettled set, on keys of their own under
// "floor:"), plus one plain write+fsync+rename of the rules text for each rules-file write
// the loop made in the burst.
//
// The loop's CPU time per refresh notice: the CPU clock of the thread that runs the event
// loop, read at the start and the end of each burst. Beside it, the CPU time of every
// thread the server started that lived through the burst, and of the whole process
// (stand-ins and the bench included).
//
//   bench_publication_burst [channels=1000] [rounds=5]
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vanta/kel/http.hpp>
#include <vanta/kel/json.hpp>
#include <vanta/kel/keys.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/maes/server.hpp>
#include <vanta/kel/value_text.hpp>
#include <vanta/kel/vex/client.hpp>
#include <vanta/kel/vex/constants.hpp>
#include <vector>

#include "testbed/adapter_stand_in.hpp"
#include "testbed/core_api.hpp"
#include "testbed/media_server.hpp"
#include "testbed/media_server_hls.hpp"
#include "testbed/redis_server.hpp"
#include "testbed/segments.hpp"
#include "testbed/supervisor_peers.hpp"

using namespace vanta::kel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPassword = "burstb8password0123456789";
const std::vector<std::string> kPipes = {"p1", "p2", "p3", "p4"};

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Counts the events on the bus, from a subscription of its own.
class BusCounter {
public:
    explicit BusCounter(const StoreSettings& s) : conn_(s) {
        conn_.command({"PSUBSCRIBE", "ev:*:sv:notice:ch:ch*"});
        conn_.command({"PSUBSCRIBE", "ev:*:sv:error:ch:ch*"});
        thread_ = std::thread([this] {
            while (!stop_) {
                auto reply = conn_.read(50ms);
                if (!reply || reply->elements.size() != 4) continue;
                const std::string& channel = reply->elements[2].str;
                if (channel.find(":sv:error:") != std::string::npos)
                    ++errors;
                else
                    ++notices;
            }
        });
    }
    ~BusCounter() { stop(); }
    // Ends the subscription's reader; its store may go once it has.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<long long> notices{0};
    std::atomic<long long> errors{0};

private:
    Connection conn_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// When an adapter received a POST for a uid.
class PostWatch {
public:
    PostWatch(testbed::AdapterStandIn& adapter, std::string uid)
        : path_("/epi/channels/" + std::move(uid)) {
        adapter.server().on_request([this](const testbed::LoggedRequest& r) {
            if (r.method != "POST" || r.path != path_) return;
            std::lock_guard lock(m_);
            ++posts_;
            cv_.notify_all();
        });
    }
    std::size_t posts() {
        std::lock_guard lock(m_);
        return posts_;
    }
    // Waits (bounded) until more than `seen` POSTs have come.
    bool wait_beyond(std::size_t seen, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return posts_ > seen; });
    }

private:
    std::string path_;
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t posts_ = 0;
};

struct Round {
    double recovered_s = 0, pipes_back_s = 0, floor_s = 0, error_latency_max_ms = 0;
    double requests_floor_s = 0, writes_floor_s = 0;  // the request floor's two parts
    long long rules_writes = 0;                       // the loop's, in the burst
    double loop_cpu_ms = 0, server_cpu_ms = 0, process_cpu_ms = 0;
    long long refreshes = 0, errors = 0, switches = 0, probes = 0;
    long long polls = 0, keys_asked = 0;  // the bench's own requests for the pipes keys
    double poll_ms = 0;                   // their round trips, in all
    double poll_store_ms = 0;             // the store's time in them
    bool done = true;
};

// The store's own time in EXISTS, which only the bench sends, in microseconds.
long long exists_usec(Store& store) {
    const std::string info = store.command({"INFO", "commandstats"}).str;
    const std::string field = "cmdstat_exists:";
    const auto at = info.find(field);
    if (at == std::string::npos) return 0;
    const auto usec = info.find("usec=", at);
    return usec == std::string::npos ? 0 : std::stoll(info.substr(usec + 5));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double cpu_ms(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The threads of this process, each with its CPU time so far in milliseconds (user and
// system, at the kernel's tick resolution).
std::map<long, double> thread_cpu_ms() {
    std::map<long, double> threads;
    const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        // After the name: state (3), then fields 4.. up to utime (14) and stime (15).
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int k = 3; k <= 15 && fields >> field; ++k)
            if (k >= 14) ticks += std::stod(field);
        threads[std::stol(entry.path().filename().string())] = ticks * tick_ms;
    }
    return threads;
}

// The CPU time spent, between two readings, by the threads of `later` that are not in
// `outside` and were already there in `earlier`.
double spent_ms(const std::map<long, double>& earlier, const std::map<long, double>& later,
                const std::set<long>& outside) {
    double ms = 0;
    for (const auto& [tid, now] : later) {
        const auto before = earlier.find(tid);
        if (outside.contains(tid) || before == earlier.end()) continue;
        ms += now - before->second;
    }
    return ms;
}

// Counts the renames into the rules file's folder that land on the rules file.
class RulesWrites {
public:
    RulesWrites(const std::filesystem::path& folder, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0)
            throw std::runtime_error("inotify on " + folder.string() + ": " + std::strerror(errno));
    }
    ~RulesWrites() { ::close(fd_); }
    RulesWrites(const RulesWrites&) = delete;
    RulesWrites& operator=(const RulesWrites&) = delete;
    // The rules file's replacements since the last call.
    long long take() {
        long long writes = 0;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->len > 0 && name_ == e->name) ++writes;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return writes;
    }

private:
    int fd_;
    std::string name_;
};

// The plainest replacement of a file: write the text to a temporary file beside it, fsync
// it, rename it over the file.
void write_fsync_rename(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + tmp + ": " + std::strerror(errno));
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            throw std::runtime_error("write " + tmp + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(put);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("fsync, close or rename " + tmp + ": " + std::strerror(errno));
}

// What a minimal client sends for one live channel's notice, one request after the other,
// each waiting for its reply: the core-API documents the loop asks for, then the store
// commands of the loop and of the rules client. The keys written are those of the
// channel under "floor:", so that nothing the server reads changes; the stored group is
// read from the channel's own key, as the loop reads it.
class RequestFloor {
public:
    static constexpr const char* kPrefix = "floor:";

    RequestFloor(const StoreSettings& store, int core_port)
        : store_(store), core_("127.0.0.1", core_port) {}

    void notice(const std::string& uid) {
        const std::string p = kPrefix;
        command({"SADD", p + keys::UNSETTLED_CHANNELS, uid});
        json ch = document("/channels/" + http::encode_segment(uid));
        const std::string base = "/channels/" + http::encode_segment(text_or_json(ch.at("id")));
        ch["pack"] = document(base + "/pack");
        ch["pipes"] = document(base + "/pipes");
        json inputs = document(base + "/streams/in");
        ch["out"] = json::array({json{{"type", "pulledhls"}}, json{{"type", "pulledrtmp"}}});

        command({"SADD", p + keys::CHANNELS, uid});
        command({"SET", p + keys::channel(uid), dump_line(ch)});
        command(
            {"SET", p + keys::switching(uid), "1", "EX", std::to_string(vex::VEX_CLIENT_TIMEOUT)});
        command({"SET", p + keys::pipes(uid), dump_line(ch.at("pipes"))});
        const Reply stored = command({"GET", keys::group(uid)});
        // The group the loop keeps is the stored one; a channel without one takes its
        // inputs' first group.
        long long group = inputs.empty() ? 0 : inputs.front().at("group").get<long long>();
        if (stored.type == Reply::Type::String) group = std::stoll(stored.str);

        for (const auto& pipe : ch.at("pipes")) {
            const std::string name = text_or_json(pipe.at("name"));
            command({"DEL", p + keys::pipe_field(uid, name, "vin"),
                     p + keys::pipe_field(uid, name, "ain")});
        }
        for (const auto& in : inputs) {
            if (in.at("group").get<long long>() != group) continue;
            const std::string id = text_or_json(in.at("id"));
            for (const auto& pipe : ch.at("pipes")) {
                const std::string name = text_or_json(pipe.at("name"));
                for (const auto& [slots, slot] :
                     {std::pair{"vslot", "vin"}, std::pair{"aslot", "ain"}}) {
                    const json& names = in.at(slots);
                    if (std::find(names.begin(), names.end(), pipe.at("name")) == names.end())
                        continue;
                    command({"MSET", p + keys::pipe_field(uid, name, slot), id,
                             p + keys::input_field(id, "protocol"), "HLS"});
                }
            }
        }
        command({"DEL", p + keys::refreshing(uid)});
        command({"SREM", p + keys::UNSETTLED_CHANNELS, uid});
    }

    long long store_commands = 0, core_requests = 0;

private:
    Reply command(const Command& argv) {
        ++store_commands;
        return store_.command(argv);
    }
    json document(const std::string& path) {
        ++core_requests;
        const http::Response resp = core_.get(path);
        if (resp.status != 200)
            throw std::runtime_error("core api answered " + std::to_string(resp.status) + " to " +
                                     path);
        return parse_json(resp.body, "core api " + path);
    }

    Store store_;
    http::Session core_;
};

void print_figure(const char* name, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    std::printf("  %-34s median %9.2f %s   spread %.2f - %.2f\n", name, median(v), unit, v.front(),
                v.back());
}

}  // namespace

int main(int argc, char** argv) {
    maes::limit_malloc_arenas();
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
    const double limit_s = std::max(60.0, n * 0.03);  // a round that takes longer is cut off

    const auto dir =
        std::filesystem::temp_directory_path() / ("kel-burst-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string rules_path = (dir / "rules.conf").string();
    const std::string floor_path = (dir / "floor.conf").string();
    std::ofstream(rules_path) << dump_indented(vex::rules_template(), 4);

    testbed::SupervisorPeers peers(rules_path, kPassword, tork::ENDPOINTS);
    auto& [store, store_b8, media, core, adapters] = peers;

    std::vector<std::string> uids, pipes_keys, group_keys;
    testbed::StatusDocuments docs;
    std::vector<json> groups;
    std::vector<testbed::OutputStream> streams;
    for (const auto& p : kPipes) streams.push_back(testbed::OutputStream{p});
    for (int i = 0; i < n; ++i) {
        const std::string uid = "ch" + std::to_string(i);
        testbed::CoreChannel c =
            testbed::with_pipes(testbed::catalogue_channel(uid, i + 1, "vex", {1, 2}), kPipes);
        core.put(c);
        uids.push_back(uid);
        pipes_keys.push_back("ch:" + uid + ":pipes");
        group_keys.push_back("ch:" + uid + ":group");
        docs.output_status.push_back(testbed::output_application(uid, streams));
        groups.push_back(testbed::abr_group(uid, kPipes));
        for (const auto& p : kPipes)
            testbed::serve_hls_stream(media.hls(), testbed::HlsStream{uid, p, 100});
    }
    docs.output_settings = testbed::output_settings(groups);
    docs.input_status = testbed::input_status({});
    testbed::serve_status(media.manage(), docs);
    // The channel whose error events are timed, and the one whose notice closes a round.
    core.put(testbed::catalogue_channel("probe", n + 1, "wep", {1, 2}));
    core.put(testbed::catalogue_channel("last", n + 2, "fep", {1}));
    PostWatch probe_posts(adapters.at("wep"), "probe");
    PostWatch last_posts(adapters.at("fep"), "last");

    maes::ServerSettings s;
    s.loop.broker.store = store.settings();
    s.loop.core_port = core.port();
    s.vex.rules_path = rules_path;
    s.vex.api.port = media.manage_port();
    s.vex.store = store.settings();
    adapters.aim(s.adapters);
    for (auto& entry : s.adapters) entry.second.client.monitor.store = store.settings();
    s.checker.store = store.settings();
    s.checker.store_b8 = store_b8.settings();
    s.checker.api.port = media.manage_port();
    s.checker.hls_port = media.hls_port();

    // The server logs at INFO as in production; its lines go nowhere here.
    log::set_level(log::Level::Info);
    const char* log_path = std::getenv("BURST_LOG");
    int devnull = ::open(log_path ? log_path : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(devnull, 2);
    ::close(devnull);

    BusCounter bus(store.settings());
    // The threads that are not the server's: the stand-ins', the bus counter's, this one.
    std::set<long> outside;
    for (const auto& [tid, ms] : thread_cpu_ms()) outside.insert(tid);
    // run_server runs the event loop on the thread that calls it.
    std::thread server([&] {
        maes::Args args;
        args.command = "server";
        maes::run_server(args, s);
    });
    clockid_t loop_clock{};
    if (const int failed = ::pthread_getcpuclockid(server.native_handle(), &loop_clock))
        throw std::runtime_error(std::string("the loop thread's CPU clock: ") +
                                 std::strerror(failed));
    server.detach();
    RulesWrites rules_writes(dir, "rules.conf");
    Store bench(store.settings());

    // Waits until every pipes key is back. Every 10 ms the keys not yet seen back are asked
    // about, kWindow at a time: a window whose keys are all back is followed at once by the
    // next one, and the first window with a key still missing ends the poll. Each key is
    // asked about once after its return, and a poll asks about at most kWindow missing
    // ones, so the store's part stays small whatever the channel count; the figure is
    // within one interval of the last key's return.
    constexpr std::size_t kWindow = 64;
    constexpr auto kPollEvery = 10ms;
    auto wait_pipes_back = [&](Clock::time_point t0, Round& r) {
        std::vector<std::string> keys = pipes_keys;
        std::size_t back = 0;  // keys[0, back) have been seen back
        while (seconds_since(t0) < limit_s) {
            while (back < keys.size()) {
                const std::size_t from = back, end = std::min(from + kWindow, keys.size());
                std::vector<Command> window;
                for (std::size_t k = from; k < end; ++k) window.push_back({"EXISTS", keys[k]});
                const auto p0 = Clock::now();
                const auto replies = bench.pipeline(window);
                r.poll_ms += std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
                ++r.polls;
                r.keys_asked += static_cast<long long>(window.size());
                for (std::size_t k = from; k < end; ++k)
                    if (replies[k - from].integer == 1) std::swap(keys[back++], keys[k]);
                if (back < end) break;
            }
            if (back == keys.size()) return;
            std::this_thread::sleep_for(kPollEvery);
        }
    };

    // One burst: from the loss of every pipes key until it is all recovered.
    auto burst = [&](Round& r) {
        std::vector<std::string> del = {"DEL"};
        del.insert(del.end(), pipes_keys.begin(), pipes_keys.end());
        const auto groups_before = bench.mget(group_keys);
        const long long notices0 = bus.notices, errors0 = bus.errors;
        const long long exists0 = exists_usec(bench);
        rules_writes.take();
        const auto threads0 = thread_cpu_ms();
        const double process0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
        const double loop0 = cpu_ms(loop_clock);
        const auto t0 = Clock::now();
        bench.pipeline({del});

        std::atomic<bool> back{false};
        std::vector<double> latencies;
        std::thread prober([&] {
            auto next = Clock::now() + 250ms;
            while (!back) {
                std::this_thread::sleep_until(next);
                next += 250ms;
                if (back) break;
                bench.del("ch:probe:switching");  // the lock of the previous switch has run out
                const std::size_t seen = probe_posts.posts();
                const auto p0 = Clock::now();
                bench.publish("ev:1:sv:error:ch:probe", "unhealthy");
                probe_posts.wait_beyond(seen, 60s);
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
            }
        });
        wait_pipes_back(t0, r);
        r.pipes_back_s = seconds_since(t0);
        back = true;
        prober.join();
        // Everything published before this notice is handled once it is.
        const std::size_t seen = last_posts.posts();
        bench.publish("ev:1:sv:notice:ch:last", "refresh");
        const double left = std::max(1.0, limit_s - seconds_since(t0)) + 5.0;  // the notice itself
        r.done = last_posts.wait_beyond(
                     seen, std::chrono::milliseconds(static_cast<long long>(left * 1000))) &&
                 r.pipes_back_s < limit_s;
        r.recovered_s = seconds_since(t0);
        r.loop_cpu_ms = cpu_ms(loop_clock) - loop0;
        r.process_cpu_ms = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process0;
        r.server_cpu_ms = spent_ms(threads0, thread_cpu_ms(), outside);
        r.rules_writes = rules_writes.take();
        r.poll_store_ms = static_cast<double>(exists_usec(bench) - exists0) / 1000.0;
        r.refreshes = bus.notices - notices0;
        r.errors = bus.errors - errors0;
        const auto groups_after = bench.mget(group_keys);
        for (int i = 0; i < n; ++i) r.switches += groups_after[i] != groups_before[i];
        r.probes = static_cast<long long>(latencies.size());
        r.error_latency_max_ms =
            latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    };

    // The floor: one write of the rules file that holds the same channels, and one reload.
    auto floor = [&](Round& r) {
        std::filesystem::copy_file(rules_path, floor_path,
                                   std::filesystem::copy_options::overwrite_existing);
        vex::VEXClientSettings vs = s.vex;
        vs.rules_path = floor_path;
        vex::VEXClient client(vs);
        client.load();
        client.rules();  // the document in hand is to be written
        const auto t0 = Clock::now();
        client.save();
        r.floor_s = seconds_since(t0);
    };

    // The request floor: every channel's notice from a minimal client, one after another,
    // and one plain write of the rules text for each write the loop made in the burst.
    const std::string plain_path = (dir / "plain.conf").string();
    long long floor_commands = 0, floor_requests = 0;
    auto request_floor = [&](Round& r) {
        RequestFloor client(store.settings(), core.port());
        const auto t0 = Clock::now();
        for (const auto& uid : uids) client.notice(uid);
        r.requests_floor_s = seconds_since(t0);
        floor_commands = client.store_commands;
        floor_requests = client.core_requests;
        std::ifstream in(rules_path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        const auto w0 = Clock::now();
        for (long long k = 0; k < std::max(r.rules_writes, 1LL); ++k)
            write_fsync_rename(plain_path, text);
        r.writes_floor_s = seconds_since(w0);
    };
    // Whether the floor's keys hold what the loop's hold, for the first channel.
    auto floor_matches = [&] {
        const std::string& uid = uids.front();
        std::vector<std::string> keys = {keys::channel(uid), keys::pipes(uid)};
        for (const auto& p : kPipes)
            for (const char* slot : {"vin", "ain"}) keys.push_back(keys::pipe_field(uid, p, slot));
        const auto ids = bench.mget(std::vector<std::string>(keys.begin() + 2, keys.end()));
        for (const auto& id : ids)
            if (id) keys.push_back(keys::input_field(*id, "protocol"));
        std::vector<std::string> floor_keys;
        for (const auto& k : keys) floor_keys.push_back(RequestFloor::kPrefix + k);
        const auto loop_values = bench.mget(keys), floor_values = bench.mget(floor_keys);
        return loop_values == floor_values &&
               std::all_of(loop_values.begin(), loop_values.end(), [](auto& v) { return !!v; });
    };

    std::printf("refresh burst: %d channels x %zu pipes, real checker pause, %d rounds\n", n,
                kPipes.size(), rounds);
    std::printf(
        "  pipes keys back: polled every %lld ms, on the keys not yet seen back, at most %zu "
        "missing a poll (resolution %lld ms)\n",
        static_cast<long long>(kPollEvery.count()), kWindow,
        static_cast<long long>(kPollEvery.count()));
    std::fflush(stdout);
    // The first burst fills the rules file from its template; the measured ones find every
    // channel in it already.
    Round warm;
    burst(warm);
    std::printf("  warm-up (empty rules file): %.1f s%s\n", warm.recovered_s,
                warm.done ? "" : " (cut off)");
    std::fflush(stdout);

    std::vector<Round> all;
    for (int i = 0; i < rounds; ++i) {
        Round r;
        burst(r);
        floor(r);
        request_floor(r);
        if (i == 0)
            std::printf(
                "  request floor: %lld core-API requests and %lld store commands for %d "
                "channels; its keys hold what the loop's hold: %s\n",
                floor_requests, floor_commands, n, floor_matches() ? "yes" : "NO");
        core.clear_log();
        media.manage().clear_log();
        media.hls().clear_log();
        adapters.clear_logs();
        std::printf(
            "  round %d: recovered %.2f s%s (pipes keys back %.2f s), %lld refresh requests, %lld "
            "error events, %lld switched; %lld error events of the probe, slowest %.1f ms; "
            "floor %.3f s; polling %lld requests of %lld keys, %.1f ms of store time (%.2f%% of "
            "the round)\n",
            i + 1, r.recovered_s, r.done ? "" : " (cut off)", r.pipes_back_s, r.refreshes, r.errors,
            r.switches, r.probes, r.error_latency_max_ms, r.floor_s, r.polls, r.keys_asked,
            r.poll_store_ms, r.poll_store_ms / 10.0 / r.recovered_s);
        std::printf(
            "           request floor %.2f s (%.3f s requests, %.3f s for %lld plain writes of the "
            "rules file), recovered / floor %.2fx; loop CPU %.0f ms, %.3f ms per refresh notice "
            "(server's threads %.3f, process %.3f)\n",
            r.requests_floor_s + r.writes_floor_s, r.requests_floor_s, r.writes_floor_s,
            std::max(r.rules_writes, 1LL), r.recovered_s / (r.requests_floor_s + r.writes_floor_s),
            r.loop_cpu_ms, r.loop_cpu_ms / static_cast<double>(std::max(r.refreshes, 1LL)),
            r.server_cpu_ms / static_cast<double>(std::max(r.refreshes, 1LL)),
            r.process_cpu_ms / static_cast<double>(std::max(r.refreshes, 1LL)));
        std::fflush(stdout);
        all.push_back(r);
    }
    auto column = [&](auto field) {
        std::vector<double> v;
        for (const auto& r : all) v.push_back(static_cast<double>(field(r)));
        return v;
    };
    std::printf("over %d rounds:\n", rounds);
    print_figure("recovered (all keys back, queue empty)",
                 column([](const Round& r) { return r.recovered_s; }), "s");
    print_figure("pipes keys back", column([](const Round& r) { return r.pipes_back_s; }), "s");
    print_figure("one-write floor", column([](const Round& r) { return r.floor_s; }), "s");
    print_figure("request floor",
                 column([](const Round& r) { return r.requests_floor_s + r.writes_floor_s; }), "s");
    print_figure("  its requests, per channel",
                 column([&](const Round& r) { return r.requests_floor_s * 1000.0 / n; }), "ms");
    print_figure("  its plain rules-file writes",
                 column([](const Round& r) { return r.writes_floor_s; }), "s");
    print_figure("rules-file writes of the loop",
                 column([](const Round& r) { return r.rules_writes; }), "");
    print_figure("recovered / request floor", column([](const Round& r) {
                     return r.recovered_s / (r.requests_floor_s + r.writes_floor_s);
                 }),
                 "x");
    auto per_notice = [&](auto field) {
        return column([&](const Round& r) {
            return field(r) / static_cast<double>(std::max(r.refreshes, 1LL));
        });
    };
    print_figure("loop thread CPU per refresh notice",
                 per_notice([](const Round& r) { return r.loop_cpu_ms; }), "ms");
    print_figure("server's threads CPU per notice",
                 per_notice([](const Round& r) { return r.server_cpu_ms; }), "ms");
    print_figure("process CPU per notice",
                 per_notice([](const Round& r) { return r.process_cpu_ms; }), "ms");
    print_figure("refresh requests sent", column([](const Round& r) { return r.refreshes; }), "");
    print_figure("error events of the channels", column([](const Round& r) { return r.errors; }),
                 "");
    print_figure("channels switched", column([](const Round& r) { return r.switches; }), "");
    print_figure("slowest probe error event",
                 column([](const Round& r) { return r.error_latency_max_ms; }), "ms");
    print_figure("polling's store time", column([](const Round& r) { return r.poll_store_ms; }),
                 "ms");
    print_figure("polling's round trips", column([](const Round& r) { return r.poll_ms; }), "ms");
    const double goal = n <= 1000 ? 10.0 : 10.0 * n / 1000.0;
    std::printf(
        "goal: recovered within %.0f s, none switched, error events within 1000 ms; "
        "recovered / one-write floor %.1fx, recovered / request floor %.2fx\n",
        goal,
        median(column([](const Round& r) { return r.recovered_s; })) /
            median(column([](const Round& r) { return r.floor_s; })),
        median(column([](const Round& r) { return r.recovered_s; })) /
            median(column([](const Round& r) { return r.requests_floor_s + r.writes_floor_s; })));
    std::fflush(stdout);
    std::filesystem::remove_all(dir);
    // The server thread never ends, so the process ends without its destructors: the
    // stores are stopped here, or they would go on, holding every channel's keys and
    // expiring them, beside whatever runs next. The bus counter's reader goes first: a
    // read on a store that has gone throws, and on its thread that ends the process.
    bus.stop();
    store.kill();
    store_b8.kill();
    std::_Exit(0);
}
