// The bare reload request, shared by the reload call and the rules file's save.
#pragma once

#include <vanta/kel/http.hpp>
#include <vanta/kel/vex/constants.hpp>

namespace vanta::kel::vex {

// POST <api>/reload_config, no body, no headers of our own, with the API's time-out for
// both the connection and the answer. Throws http::HttpError when no answer comes; the
// status is not examined.
http::Response send_reload_request(const NimbleApi& api);

}  // namespace vanta::kel::vex
