/*
 * Polls a condition against a steady clock, so changes of the system time do not alter the limit.
 */
#include "testbed/eventually.hpp"

#include <thread>

namespace vanta::kel::testbed {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(every);
    }
    // A last check catches a condition that came true during the final sleep, and gives a zero
    // limit its one check.
    return condition();
}

}  // namespace vanta::kel::testbed
