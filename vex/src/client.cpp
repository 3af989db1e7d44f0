#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vanta/kel/atomic_file.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/vex/client.hpp>
#include <vanta/kel/vex/reload_request.hpp>

namespace vanta::kel::vex {

VEXClient::VEXClient(VEXClientSettings settings) : settings_(std::move(settings)) {
    timeout = VEX_CLIENT_TIMEOUT;
    broker = build_broker(settings_.store);
    api = settings_.api.base();
}

double VEXClient::now() const {
    if (settings_.clock) return settings_.clock();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

void VEXClient::load() {
    const std::string& path = settings_.rules_path;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        throw std::runtime_error("cannot open rules file " + path + ": " + std::strerror(errno));
    }
    std::stringstream buf;
    buf << file.rdbuf();
    if (file.bad()) {
        throw std::runtime_error("cannot read rules file " + path + ": " + std::strerror(errno));
    }
    const std::string text = buf.str();

    json candidate;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        // An empty file holds no channel that a fresh template could lose.
        log::error("fatal error parsing VEX conf");
    } else {
        try {
            candidate = parse_json(text);
        } catch (const std::exception& e) {
            log::error("fatal error parsing VEX conf");
            // Going on from the template would erase every other channel at the next save.
            throw RulesFileError("rules file " + path + " does not parse (" + e.what() +
                                 "); it is left as it is");
        }
    }
    if (candidate.is_object() && candidate.contains("SyncResponse")) {
        rules = std::move(candidate);
    } else {
        rules = rules_template();
    }
}

void VEXClient::save() {
    auto report = [](const std::exception& e) {
        std::cout << e.what() << "\n"
                  << "vex is down?" << std::endl;
    };
    try {
        write_file_atomic(settings_.rules_path, dump_indented(rules, 4));
    } catch (const std::exception& e) {
        report(e);
        throw;  // the channel operation did not take effect
    }
    try {
        send_reload_request(settings_.api);
    } catch (const std::exception& e) {
        // The file is written and is what the media server loads next.
        report(e);
    }
}

void VEXClient::delete_(const std::string& uid) {
    load();
    clean(uid);
    save();
}

}  // namespace vanta::kel::vex
