// The rules file on disk, read by the rules client: its whole text, or whether it still
// holds a text the client has.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vanta/kel/atomic_file.hpp>

namespace vanta::kel::vex::rules {

// The whole file; std::runtime_error naming it when it cannot be opened or read.
FileText read_rules_file(const std::string& path);

// True when the file at `path` holds exactly the text of `pieces`, one after the other.
bool file_holds(const std::string& path, std::span<const std::string_view> pieces);

}  // namespace vanta::kel::vex::rules
