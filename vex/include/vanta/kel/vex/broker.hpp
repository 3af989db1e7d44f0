// The main store's connection for the media-server library.
#pragma once

#include <memory>
#include <vanta/kel/store.hpp>

namespace vanta::kel::vex {

// A new connection object to the main store (127.0.0.1:6371, no password, replies as
// text). Nothing is sent until its first command, so an unreachable store fails that
// command, never this call.
std::shared_ptr<Store> build_broker();
// The same for a store elsewhere (tests).
std::shared_ptr<Store> build_broker(const StoreSettings& settings);

}  // namespace vanta::kel::vex
