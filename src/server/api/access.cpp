#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"

namespace kiv::server::api {

void InstallAccess(Server& server) {}

}  // namespace kiv::server::api
