/*
 * Hands out the shared root logger and makes a new Store on each call.
 */
#include <vanta/kel/log.hpp>
#include <vanta/kel/tork/tork.hpp>

namespace vanta::kel::tork {

std::shared_ptr<spdlog::logger> logger() {
    return log::root();
}

std::shared_ptr<Store> build_broker(const StoreSettings& settings) {
    return std::make_shared<Store>(settings);
}

}  // namespace vanta::kel::tork
