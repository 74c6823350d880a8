#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "store/messages.hpp"

namespace kiv::server::api {

namespace {

// Reading marks unless the query says exactly mark=0.
bool marking(const http::Request& request) { return request.queryValue("mark").value_or("") != "0"; }

http::Response sendMessage(Server& server, http::Request& request, const store::Caller& caller) {
  Body body = decode(request);
  std::string kind = body.str("kind");
  if (kind.empty()) kind = "note";
  auto sent = store::Send(server.store(), caller, body.strings("to"), body.str("body"), kind, body.integer("reply_to"));
  return Json(201, store::toJSONValue(sent));
}

}  // namespace

void InstallMessages(Server& server) {
  Server* s = &server;
  Api(server, "POST", "messages",
      [s](http::Request& request, const store::Caller& caller) { return sendMessage(*s, request, caller); });
  Api(server, "GET", "inbox", [s](http::Request& request, const store::Caller& caller) {
    auto result = store::Inbox(s->store(), caller, marking(request), queryInt(request, "limit", store::kInboxPage));
    return http::Text(200, store::toJSONText(result), "application/json");
  });
  Api(server, "GET", "unread", [s](http::Request&, const store::Caller& caller) {
    return http::Text(200, store::toJSONText(store::Unread(s->store(), caller)), "application/json");
  });
  Api(server, "GET", "messages/{id}", [s](http::Request& request, const store::Caller& caller) {
    return Json(200, store::toJSONValue(store::GetMessage(s->store(), caller, pathID(request))));
  });
  Api(server, "GET", "threads/{id}", [s](http::Request& request, const store::Caller& caller) {
    auto messages = store::Thread(s->store(), caller, pathID(request), marking(request));
    return Json(200, {{"messages", listJSON(messages)}});
  });
}

}  // namespace kiv::server::api
