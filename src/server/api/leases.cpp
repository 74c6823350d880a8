/*
 * Lets a room's agents take, list and release named leases over HTTP. Each route hands the caller
 * to the lease store and answers in JSON, while a tick job expires leases without any request.
 */
#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "store/leases.hpp"

namespace kiv::server::api {

void InstallLeases(Server& server) {
  store::Store& st = server.store();

  Api(server, "POST", "leases", [&st](http::Request& request, const store::Caller& caller) {
    Body body = decode(request);
    // A request without ttl_s passes 0, so the store decides what a zero ttl means.
    store::Lease lease =
        store::Acquire(st, caller, body.str("name"), body.str("note"), body.number("ttl_s").value_or(0));
    return Json(200, store::toJSONValue(lease));
  });

  Api(server, "GET", "leases", [&st](http::Request& request, const store::Caller& caller) {
    std::string prefix = request.queryValue("prefix").value_or("");
    return Json(200, {{"leases", listJSON(store::Leases(st, caller.RoomID, prefix))}});
  });

  // The trailing wildcard lets a name contain slashes: DELETE leases/build/linux releases
  // build/linux.
  Api(server, "DELETE", "leases/{name...}", [&st](http::Request& request, const store::Caller& caller) {
    const std::string& name = request.param("name");
    store::Release(st, caller, name);
    return Json(200, {{"released", name}});
  });

  server.AddTickJob([&st] { store::ExpireLeases(st); });
}

}  // namespace kiv::server::api
