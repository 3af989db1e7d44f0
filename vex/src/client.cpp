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

#include "rules_values.hpp"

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
    std::string text;
    file.seekg(0, std::ios::end);
    const auto size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size > 0) {
        text.resize(static_cast<std::size_t>(size));
        file.read(text.data(), size);
        text.resize(static_cast<std::size_t>(file.gcount()));
    }
    // Whatever a non-regular file (or one still growing) holds beyond its stated size.
    std::stringstream rest;
    rest << file.rdbuf();
    text += rest.str();
    if (file.bad()) {
        throw std::runtime_error("cannot read rules file " + path + ": " + std::strerror(errno));
    }
    if (loaded_text_valid_ && text == loaded_text_) return;  // the document in hand

    json candidate;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        // An empty file holds no channel that a fresh template could lose.
        log::error("fatal error parsing VEX conf");
    } else {
        try {
            candidate = rules::parse_rules_text(text);
        } catch (const std::exception& e) {
            log::error("fatal error parsing VEX conf");
            // Going on from the template would erase every other channel at the next save.
            throw RulesFileError("rules file " + path + " does not parse (" + e.what() +
                                 "); it is left as it is");
        }
    }
    if (candidate.is_object() && candidate.contains("SyncResponse")) {
        rules_ = std::move(candidate);
        loaded_text_ = text;
        loaded_text_valid_ = true;
    } else {
        rules_ = rules_template();
        loaded_text_valid_ = false;
    }
}

void VEXClient::save() {
    auto report = [](const std::exception& e) {
        std::cout << e.what() << "\n"
                  << "vex is down?" << std::endl;
    };
    std::string text = dump_indented(rules_, 4);
    try {
        write_file_atomic(settings_.rules_path, text);
    } catch (const std::exception& e) {
        loaded_text_valid_ = false;
        report(e);
        throw;  // the channel operation did not take effect
    }
    loaded_text_ = std::move(text);
    loaded_text_valid_ = true;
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
