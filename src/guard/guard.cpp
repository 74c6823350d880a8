#include "guard/guard.hpp"

namespace kiv::guard {
std::string PathReason(std::string_view) { return {}; }
std::string ContentReason(std::string_view) { return {}; }
}  // namespace kiv::guard
