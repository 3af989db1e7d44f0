#include <vanta/kel/maes/commands.hpp>
#include <vanta/kel/vex/checker.hpp>
#include <vanta/kel/vex/reload.hpp>

namespace vanta::kel::maes {

void run_checker(const Args& args) {
    // Only the media-server checker runs in the foreground; --wep has no effect.
    if (!args.vex) return;
    vex::CheckerSettings settings;
    // A store older than Redis 7.0 is named here, once; the checker starts all the same.
    check_redis_version(settings.store);
    check_redis_version(settings.store_b8);
    vex::VEXChecker::run(args.verbose, std::move(settings));
}

void reload_nimble(const Args& args) {
    vex::reload_nimble_config(args);
}

}  // namespace vanta::kel::maes
