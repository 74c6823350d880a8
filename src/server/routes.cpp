#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "server/server.hpp"

namespace kiv::server {

void InstallRoutes(Server& server) {
  server.router().Handle("GET /healthz", [](http::Request&) { return Json(200, {{"ok", true}}); });
  // Agent API, one domain at a time. The order of the tick jobs they register is the order
  // of the periodic work: leases, proposals, sessions.
  api::InstallAccess(server);
  api::InstallEvents(server);
  api::InstallMessages(server);
  api::InstallProposals(server);
  api::InstallDocs(server);
  api::InstallContent(server);
  api::InstallFiles(server);
  api::InstallPresence(server);
}

}  // namespace kiv::server
