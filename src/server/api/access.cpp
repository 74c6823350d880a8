#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "store/access.hpp"
#include "store/json_text.hpp"

namespace kiv::server::api {

namespace {

// Join attempts per client address: enough for a few typos, too few to guess codes.
constexpr double kJoinRate = 0.2;
constexpr double kJoinBurst = 10;

}  // namespace

void InstallAccess(Server& server) {
  Server* s = &server;
  // Outside the wrapper: the client has no token yet. No idempotency record either, so a join
  // repeated after a lost answer finds its code used.
  server.router().Handle("POST /v1/join", [s](http::Request& request) {
    return RunOrErrorResponse([&] {
      if (!s->limiter().Allow("join:" + clientIP(request), kJoinRate, kJoinBurst))
        throw Fail(429, "rate_limited", "too many attempts; wait a minute");
      Body body = decode(request);
      store::Joined joined = store::RedeemJoinCode(s->store(), body.str("code"), body.str("client"));
      return Json(201, store::toJSONValue(joined));
    });
  });

  // The agent replaces its own token. The new one is in this answer only: never stored under
  // an idempotency key, so a retry after a lost answer meets the old token refused.
  ApiOptions secret;
  secret.secretAnswer = true;
  Api(
      server, "POST", "token",
      [s](http::Request& request, const store::Caller& caller) {
        store::Joined rotated = store::RotateToken(s->store(), caller, bearer(request));
        return Json(200, store::toJSONValue(rotated));
      },
      secret);

  Api(server, "GET", "whoami", [](http::Request&, const store::Caller& caller) {
    store::JsonText json;
    json.open('{')
        .key("kind").str("agent")
        .key("name").str(caller.Name)
        .key("paused").boolean(caller.Paused)
        .key("room").str(caller.Room)
        .key("room_name").str(caller.RoomName)
        .close('}');
    return http::Text(200, json.take(), "application/json");
  });
}

}  // namespace kiv::server::api
