/*
 * Each function writes one debug record, whose text is formatted only while the debug level is
 * enabled, and returns nothing.
 */
#include <vanta/kel/functions.hpp>
#include <vanta/kel/log.hpp>

namespace vanta::kel::functions {

void switching_sensitivity_increases(bool flag, const std::string& ch_uid, Store&) {
    log::debug("switching sensitivity increases {} for {}", flag ? "true" : "false", ch_uid);
}

void schedule_premium_cache_updates(int interval_hours) {
    log::debug("premium cache updates every {} hours", interval_hours);
}

}  // namespace vanta::kel::functions
