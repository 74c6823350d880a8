#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "server/server.hpp"
#include "server/web/web.hpp"

namespace kiv::server {

void InstallRoutes(Server& server) {
  RouteOptions quick;
  quick.quick = true;
  server.router().Handle("GET /healthz", [](http::Request&) { return Json(200, {{"ok", true}}); }, quick);
  server.router().RefuseBodies([](http::Request&) {
    return ErrorResponse(Fail(400, "bad_json", "the body must be JSON: the body is too large"));
  });
  // Agent API, one domain at a time. The order of the tick jobs they register is the order
  // of the periodic work: leases, proposals, sessions.
  api::InstallAccess(server);
  api::InstallEvents(server);
  api::InstallMessages(server);
  api::InstallLeases(server);
  api::InstallProposals(server);
  api::InstallDocs(server);
  api::InstallContent(server);
  api::InstallFiles(server);
  api::InstallPresence(server);
  api::InstallResume(server);
  api::InstallMcp(server);
  web::InstallWeb(server);
  api::InstallOnboarding(server);
}

}  // namespace kiv::server
