#include <vanta/kel/maes/commands.hpp>
#include <vanta/kel/vex/checker.hpp>
#include <vanta/kel/vex/reload.hpp>

namespace vanta::kel::maes {

void run_checker(const Args& args) {
    // Only the media-server checker runs in the foreground; --wep has no effect.
    if (args.vex) vex::VEXChecker::run(args.verbose);
}

void reload_nimble(const Args& args) {
    vex::reload_nimble_config(args);
}

}  // namespace vanta::kel::maes
