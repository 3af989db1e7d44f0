/*
 * Hands out shared stores, from the parent namespace's builder or from the caller's settings.
 */
#include <vanta/kel/vex/broker.hpp>

namespace vanta::kel::vex {

std::shared_ptr<Store> build_broker() {
    return vanta::kel::build_broker();
}

std::shared_ptr<Store> build_broker(const StoreSettings& settings) {
    return std::make_shared<Store>(settings);
}

}  // namespace vanta::kel::vex
