// Our own layer for the outside module vanta.kel.functions. Both calls return at once;
// each writes one DEBUG line and nothing more.
#pragma once

#include <string>

namespace vanta::kel {
class Store;
}

namespace vanta::kel::functions {

// Told after every health verdict: true when a channel's switching sensitivity rises
// (an unhealthy verdict took effect, or desync recovery gave up), false after a healthy
// verdict. Called synchronously after the verdict's store writes.
void switching_sensitivity_increases(bool flag, const std::string& ch_uid, Store& store);

// Called once at server start-up.
void schedule_premium_cache_updates(int interval_hours);

}  // namespace vanta::kel::functions
