// Agents' sessions and the room's presence list.
#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "store/presence.hpp"

namespace kiv::server::api {

// Hello returns the session that an agent then names in status and bye. The tick job ends sessions
// that have gone idle, so an agent that stops without saying bye does not stay present.
void InstallPresence(Server& server) {
  store::Store& s = server.store();
  Api(server, "POST", "hello", [&s](http::Request& request, const store::Caller& caller) {
    Body body = decode(request);
    return Json(201, {{"session", store::Hello(s, caller, body.str("client"))}});
  });
  Api(server, "POST", "status", [&s](http::Request& request, const store::Caller& caller) {
    Body body = decode(request);
    // A body without a session passes 0 here, as bye does too; the store decides what that means.
    store::SetStatus(s, caller, body.integer("session").value_or(0), body.str("status"));
    return Json(200, {{"ok", true}});
  });
  Api(server, "POST", "bye", [&s](http::Request& request, const store::Caller& caller) {
    Body body = decode(request);
    store::Bye(s, caller, body.integer("session").value_or(0));
    return Json(200, {{"ok", true}});
  });
  Api(server, "GET", "who", [&s](http::Request&, const store::Caller& caller) {
    return Json(200, {{"actors", listJSON(store::Who(s, caller.RoomID))}});
  });
  server.AddTickJob([&s] { store::EndIdleSessions(s); });
}

}  // namespace kiv::server::api
