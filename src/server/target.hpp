#pragma once
// The request target ("/path?query") decoded into the parts handlers read. Kept apart from the
// network core so that it can be exercised without a socket.
#include <string_view>

#include "server/http.hpp"

namespace kiv::http {

// Fills request.path (percent-decoded), request.segments (each decoded on its own, so an encoded
// "/" stays inside its segment) and request.query (decoded, '+' as a blank; a key without "="
// has the empty value) from an origin-form target. False for a malformed target, with those
// fields in an unspecified state.
bool decodeTarget(std::string_view target, Request& request);

}  // namespace kiv::http
