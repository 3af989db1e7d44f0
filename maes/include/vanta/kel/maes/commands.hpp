// The handlers of the four subcommands.
#pragma once

#include <string>
#include <vanta/kel/http.hpp>
#include <vanta/kel/maes/cli.hpp>
#include <vanta/kel/maes/constants.hpp>
#include <vanta/kel/vex/constants.hpp>

namespace vanta::kel::maes {

// `server`: the supervisor; never returns.
void run_server(const Args& args);

// `checker`: with --vex the stream checker in the foreground; otherwise nothing.
void run_checker(const Args& args);

// `reload_nimble`: asks the media server to reload its rules.
void reload_nimble(const Args& args);

// `streams`: the media server's input or output status, or a one-camera rules file.
struct StreamsSettings {
    std::string manage_host{vex::NIMBLE_HOST};
    int manage_port = vex::NIMBLE_API_PORT;
    std::string manage_path{vex::NIMBLE_API_PATH};
    std::string rules_path{vex::RULES_CONF_PATH};
    std::string camera_prefix = CAMERA_NETWORK_PREFIX;
    http::Timeouts timeouts{std::chrono::milliseconds(3000), std::chrono::milliseconds(30000)};
};
void run_streams(const Args& args);
void run_streams(const Args& args, const StreamsSettings& settings);

// The one-camera rules document that `streams --uri` writes.
json one_camera_rules(const std::string& camera_url);

}  // namespace vanta::kel::maes
