/*
 * Turns a lookup that may find nothing into one that returns a label or throws.
 */
#include <stdexcept>
#include <vanta/kel/vex/constants.hpp>

namespace vanta::kel::vex {

std::string ProtocolTable::at(std::string_view name) const {
    if (auto label = get(name)) return std::string(*label);
    throw std::out_of_range("no protocol label for \"" + std::string(name) + "\"");
}

}  // namespace vanta::kel::vex
