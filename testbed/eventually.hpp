// A bounded wait for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace vanta::kel::testbed {

// Checks `condition` at once and then `every` so often until it holds or `limit` has
// passed; answers whether it held.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(50));

}  // namespace vanta::kel::testbed
