/*
 * Serves the room's documents: list, read, history, write, patch and delete. Handlers run behind
 * Api, which has already authenticated the caller, and turn path, query and body values into one
 * store call per request. Nothing is caught here, because the wrapper turns thrown failures into
 * JSON error bodies.
 */
#include <optional>

#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "store/docs.hpp"

namespace kiv::server::api {

namespace {

http::Response written(const std::string& path, int64_t version) {
  return Json(200, {{"path", path}, {"version", version}});
}

}  // namespace

void InstallDocs(Server& server) {
  store::Store& st = server.store();

  Api(server, "GET", "docs", [&st](http::Request& request, const store::Caller& caller) {
    std::string prefix = request.queryValue("prefix").value_or("");
    return Json(200, {{"docs", listJSON(store::ListDocs(st, caller.RoomID, prefix))}});
  });

  Api(server, "GET", "docs/{path...}", [&st](http::Request& request, const store::Caller& caller) {
    const std::string& path = request.param("path");
    // Only the exact value 1 selects the history, and "version" is then not read.
    if (request.queryValue("history") == "1") {
      int64_t limit = queryInt(request, "limit", store::kDocHistoryDefault);
      return Json(200, {{"history", listJSON(store::DocHistory(st, caller.RoomID, path, limit))}});
    }
    // A missing or malformed version gives 0, so version=abc reads the same as no version.
    int64_t version = queryInt(request, "version", 0);
    return Json(200, store::toJSONValue(store::GetDoc(st, caller.RoomID, path, version)));
  });

  Api(server, "PUT", "docs/{path...}", [&st](http::Request& request, const store::Caller& caller) {
    Body body = decode(request);
    const std::string& path = request.param("path");
    // An absent base reaches the store as nullopt, distinct from a base of 0.
    return written(path, store::PutDoc(st, caller, path, body.raw("data"), body.integer("base"), body.flag("force")));
  });

  Api(server, "PATCH", "docs/{path...}", [&st](http::Request& request, const store::Caller& caller) {
    Body body = decode(request);
    const std::string& path = request.param("path");
    return written(path, store::PatchDoc(st, caller, path, body.raw("patch"), body.integer("base")));
  });

  Api(server, "DELETE", "docs/{path...}", [&st](http::Request& request, const store::Caller& caller) {
    const std::string& path = request.param("path");
    bool force = request.queryValue("force") == "1";
    // A malformed base in the query counts as none, while PUT and PATCH refuse one in the body
    // with 400.
    return written(path, store::DeleteDoc(st, caller, path, baseQuery(request), force));
  });
}

}  // namespace kiv::server::api
