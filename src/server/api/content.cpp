#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "store/content.hpp"

namespace kiv::server::api {

void InstallContent(Server& server) {
  store::Store& st = server.store();
  Server* s = &server;

  // Asked before every chunk upload, so it skips the frame's rate limit, paused rule and
  // idempotency; it answers with a status only, refusals included.
  server.router().Handle("HEAD /v1/r/{room}/chunks/{sha}", [s, &st](http::Request& request) {
    http::Response r;
    try {
      store::Caller caller = agent(*s, request);
      r.status = store::HasChunk(st, caller.RoomID, request.param("sha")) ? 200 : 404;
    } catch (const std::exception& e) {
      r.status = ErrorResponse(e).status;
    }
    return r;
  });

  Api(server, "POST", "blobs", [&st](http::Request& request, const store::Caller& caller) {
    Body body = decode(request);
    store::Blob blob = store::CommitBlob(st, caller, body.str("sha"), body.integer("size").value_or(0),
                                         body.strings("chunks"), body.str("kind"), body.str("tag"));
    return Json(201, store::toJSONValue(blob));
  });

  Api(server, "GET", "tags", [&st](http::Request& request, const store::Caller& caller) {
    nlohmann::json tags = nlohmann::json::array();
    for (const auto& b : store::Tags(st, caller.RoomID, request.queryValue("prefix").value_or("")))
      tags.push_back(store::toJSONValue(b));
    return Json(200, {{"tags", tags}});
  });

  Api(server, "DELETE", "tags/{tag...}", [&st](http::Request& request, const store::Caller& caller) {
    const std::string& tag = request.param("tag");
    store::Untag(st, caller, tag);
    return Json(200, {{"untagged", tag}});
  });

  Api(server, "GET", "usage", [&st](http::Request&, const store::Caller& caller) {
    return Json(200, {{"room", caller.Room},
                      {"used_bytes", store::Usage(st, caller.RoomID)},
                      {"quota_bytes", store::RoomQuota(st, caller.RoomID)}});
  });
}

}  // namespace kiv::server::api
