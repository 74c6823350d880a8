/*
 * Serves the room's files, each a path bound to the sha of a blob; the content itself does not
 * pass through these handlers. Reads turn query values into store calls, while PUT and DELETE both
 * end in BindFile, which tells them apart by whether the sha is empty. Api authenticates the
 * caller beforehand and turns thrown failures into error bodies.
 */
#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "store/files.hpp"

namespace kiv::server::api {

void InstallFiles(Server& server) {
  store::Store& st = server.store();

  Api(server, "GET", "files", [&st](http::Request& request, const store::Caller& caller) {
    std::string prefix = request.queryValue("prefix").value_or("");
    bool deleted = request.queryValue("deleted") == "1";
    return Json(200, {{"files", listJSON(store::ListFiles(st, caller.RoomID, prefix, deleted))}});
  });

  Api(server, "GET", "files/{path...}", [&st](http::Request& request, const store::Caller& caller) {
    const std::string& path = request.param("path");
    if (request.queryValue("history") == "1") {
      int64_t limit = queryInt(request, "limit", store::kFileHistoryDefault);
      return Json(200, {{"history", listJSON(store::FileHistory(st, caller.RoomID, path, limit))}});
    }
    int64_t version = queryInt(request, "version", 0);
    return Json(200, store::toJSONValue(store::GetFile(st, caller.RoomID, path, version)));
  });

  Api(server, "PUT", "files/{path...}", [&st](http::Request& request, const store::Caller& caller) {
    Body body = decode(request);
    std::string sha = body.str("sha");
    // Absent, null and empty all arrive here as an empty sha, which the DELETE route uses for a
    // deletion, so a PUT must stop before BindFile. The doubled braces print as single ones, since
    // Fail formats its text.
    if (sha.empty()) throw Fail(400, "bad_json", R"(send {{"sha": <blob sha256>, "base": <version or null>}})");
    store::File file = store::BindFile(st, caller, request.param("path"), sha, body.integer("base"),
                                       body.flag("force"), body.str("message"));
    return Json(200, store::toJSONValue(file));
  });

  Api(server, "DELETE", "files/{path...}", [&st](http::Request& request, const store::Caller& caller) {
    bool force = request.queryValue("force") == "1";
    std::string message = request.queryValue("message").value_or("");
    // The empty sha marks the deletion.
    store::File file = store::BindFile(st, caller, request.param("path"), "", baseQuery(request), force, message);
    return Json(200, store::toJSONValue(file));
  });
}

}  // namespace kiv::server::api
