/*
 * Decides which texts may serve as a uid or key part, with valid_uid as the one test behind two
 * ways of refusing. The accept functions log a warning and return false, so the caller can carry
 * on; the checked functions throw std::invalid_argument, or hand the same view back.
 */
#include <stdexcept>
#include <string>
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

// How much of a refused text a message quotes: enough to find it, never a whole megabyte.
constexpr std::size_t QUOTED_BYTES = 64;

std::string quoted(std::string_view text) {
    if (text.size() <= MAX_UID_BYTES) return "\"" + std::string(text) + "\"";
    // Steps back over UTF-8 continuation bytes so the cut never splits a character: with a
    // three-byte one at 63 to 65, the cut moves from 64 to 63.
    std::size_t cut = QUOTED_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return "\"" + std::string(text.substr(0, cut)) + "...\" (" + std::to_string(text.size()) +
           " bytes)";
}

}  // namespace

bool valid_uid(std::string_view uid) {
    if (uid.empty() || uid.size() > MAX_UID_BYTES) return false;
    for (std::size_t i = 0; i < uid.size();) {
        const Utf8Step step = utf8_step(uid, i);
        // The zero length must be caught here, before it is added to i, or the loop would never
        // advance.
        if (step.length == 0 || step.code_point == ':' || is_control_or_blank(step.code_point) ||
            is_format_char(step.code_point))
            return false;
        i += step.length;
    }
    return true;
}

bool accept_key_part(std::string_view what, std::string_view part, std::string_view source) {
    if (valid_uid(part)) return true;
    log::warning(
        "refused {} {} from {}: it is 1 to {} bytes of UTF-8 and holds no \":\", whitespace, "
        "control, format or bidirectional control character",
        what, quoted(part), source, MAX_UID_BYTES);
    return false;
}

bool accept_uid(std::string_view uid, std::string_view source) {
    return accept_key_part("uid", uid, source);
}

// The result views the caller's text, which must outlive it.
std::string_view checked_uid(std::string_view uid) {
    if (!valid_uid(uid)) throw std::invalid_argument(quoted(uid) + " cannot name a channel");
    return uid;
}

std::string_view checked_part(std::string_view part, std::string_view what) {
    // An empty part passes here, though checked_uid throws on one.
    if (!part.empty() && !valid_uid(part))
        throw std::invalid_argument(quoted(part) + " cannot be the " + std::string(what) +
                                    " of a key");
    return part;
}

}  // namespace vanta::kel::keys
