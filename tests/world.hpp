// The whole system on one host, for the end-to-end tests and the demo: the kel-maes
// binary with its real constants, inside a private network and mount namespace, beside
// real redis-servers on 6371 and 6378, the media-server stand-in on 8077/1923, the
// core-API stand-in on 5000 and one adapter stand-in per row of tork::ENDPOINTS, at the
// row's port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vanta/kel/json.hpp>
#include <vector>

#include "testbed/adapter_stand_in.hpp"
#include "testbed/core_api.hpp"
#include "testbed/eventually.hpp"
#include "testbed/files.hpp"
#include "testbed/media_server.hpp"
#include "testbed/redis_server.hpp"
#include "testbed/spawn.hpp"

namespace vanta::kel::e2e {

// Makes this process run inside a private network and mount namespace: on the first
// call it re-executes the program under `unshare --net --mount` (argv as given), and in
// the re-executed program it brings the loopback interface up and mounts a tmpfs over
// /etc/nimble. Returns normally only inside the namespace; throws when it cannot be made.
void enter_private_namespace(int argc, char** argv);
bool inside_private_namespace();

inline constexpr const char* RULES_PATH = "/etc/nimble/rules.conf";

using testbed::eventually;
using testbed::spawn;

// A kel-maes process with its standard output and error in files.
class MaesProcess {
public:
    MaesProcess(const std::vector<std::string>& args, const std::string& folder,
                const std::vector<std::pair<std::string, std::string>>& env = {});
    ~MaesProcess();
    MaesProcess(const MaesProcess&) = delete;
    MaesProcess& operator=(const MaesProcess&) = delete;

    std::string out() const;
    std::string err() const;
    bool running();
    // Sends the signal and waits (bounded) for the end; the wait status.
    int stop(int signal);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    std::string out_path_;
    std::string err_path_;
};

// The "maestro ready" lines of a server whose loop has subscribed: one per subscription.
std::size_t subscriptions();

// A short run of kel-maes: exit status and its two outputs.
struct ToolRun {
    int exit_status = -1;
    std::string out;
    std::string err;
};
ToolRun run_maes(const std::vector<std::string>& args,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// The path of the kel-maes binary.
std::string maes_binary();

class World {
public:
    World();
    ~World();

    testbed::RedisServer& store() { return *store_; }
    testbed::RedisServer& store_b8() { return *store_b8_; }
    testbed::MediaServerStandIn& media() { return *media_; }
    testbed::CoreApiStandIn& core() { return *core_; }
    // Every adapter stand-in, and those of the two adapters that tests of one adapter's
    // channels use.
    const testbed::AdapterStandIns& adapters() const { return *adapters_; }
    testbed::AdapterStandIn& wep() { return adapters_->at("wep"); }
    testbed::AdapterStandIn& fep() { return adapters_->at("fep"); }
    const std::string& folder() const { return folder_.path(); }
    const std::string& b8_password() const { return b8_password_; }

    // kel-maes with the second store's password in its environment.
    std::unique_ptr<MaesProcess> start_maes(const std::vector<std::string>& args);

    // PUBLISH through redis-cli, as an operator or another service would.
    void publish(const std::string& channel, const std::string& message = "1");
    std::optional<std::string> get(const std::string& key);
    long long ttl(const std::string& key);

    // The rules file as the media server would read it.
    std::string rules_text() const;
    json rules() const;
    // The ids of the rules' cameras that belong to `uid`.
    std::vector<std::string> cameras_of(const std::string& uid) const;

    // The POST bodies an adapter received for `uid`.
    static std::vector<json> posts(testbed::AdapterStandIn& adapter, const std::string& uid);
    static std::size_t deletes(testbed::AdapterStandIn& adapter, const std::string& uid);

    // Scripts the media server's status documents and HLS output for vex channels, each
    // with its pipes; `broken` names the streams whose video codec goes missing.
    struct Output {
        std::string uid;
        std::vector<std::string> pipes;
        bool video = true;
        int audio_delay = 0;  // seconds the segment's audio runs after its video
        long long sequence = 100;
    };
    void serve_outputs(const std::vector<Output>& outputs);

private:
    // Declared first, so that it goes last, after everything that writes into it.
    testbed::TempDir folder_;
    std::string b8_password_;
    std::unique_ptr<testbed::RedisServer> store_;
    std::unique_ptr<testbed::RedisServer> store_b8_;
    std::unique_ptr<testbed::MediaServerStandIn> media_;
    std::unique_ptr<testbed::CoreApiStandIn> core_;
    std::unique_ptr<testbed::AdapterStandIns> adapters_;
};

using testbed::catalogue_channel;

}  // namespace vanta::kel::e2e
