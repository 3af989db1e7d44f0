/*
 * Decides which uids can name a channel: valid_uid() holds the rule, and the other two apply it,
 * accept_uid() with a logged warning and false, checked_uid() with an exception.
 */
#include <stdexcept>
#include <vanta/kel/keys.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/utf8.hpp>

namespace vanta::kel::keys {

namespace {

// Control characters (C0, DEL, C1) and the Unicode blanks.
bool is_control_or_blank(char32_t cp) {
    return cp <= 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
           cp == 0x205f || cp == 0x3000 || cp == 0xfeff;
}

}  // namespace

bool valid_uid(std::string_view uid) {
    if (uid.empty()) return false;
    for (std::size_t i = 0; i < uid.size();) {
        const Utf8Step step = utf8_step(uid, i);
        // A length of 0 means invalid UTF-8, which is refused too; past this test each step moves
        // forward.
        if (step.length == 0 || step.code_point == ':' || is_control_or_blank(step.code_point))
            return false;
        i += step.length;
    }
    return true;
}

bool accept_uid(std::string_view uid, std::string_view source) {
    if (valid_uid(uid)) return true;
    log::warning(
        "refused uid \"{}\" from {}: a uid is not empty and holds no \":\", whitespace or "
        "control character",
        uid, source);
    return false;
}

// Returns the caller's own view, so the check can stand inside an expression.
std::string_view checked_uid(std::string_view uid) {
    if (!valid_uid(uid))
        throw std::invalid_argument("\"" + std::string(uid) + "\" cannot name a channel");
    return uid;
}

}  // namespace vanta::kel::keys
