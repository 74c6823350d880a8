#include "store/access.hpp"

namespace kiv::store {

Caller Authenticate(Store&, const std::string&, const std::string&) {
  throw Fail(401, "unauthorized", "unknown or expired token");
}

}  // namespace kiv::store
