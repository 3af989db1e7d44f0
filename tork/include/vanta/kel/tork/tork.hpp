// Module settings of the endpoint adapter library: its logger and the store connection
// factory of its monitors.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <vanta/kel/store.hpp>
#include <vanta/kel/tork/constants.hpp>

namespace vanta::kel::tork {

// The process-wide root logger itself; the monitors log through it.
std::shared_ptr<spdlog::logger> logger();

// A new connection to the main store (127.0.0.1:6371 without password unless the settings
// say otherwise). Making it does not contact the server: it succeeds while the store is
// down, and the first command through it fails instead.
std::shared_ptr<Store> build_broker(const StoreSettings& settings = {});

}  // namespace vanta::kel::tork
