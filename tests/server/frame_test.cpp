// The pieces of the HTTP side that need no network: routing, rate buckets, wake-up signals,
// request decoding and error bodies.
#include <gtest/gtest.h>

#include "server/api/frame.hpp"
#include "server/bus.hpp"
#include "server/limiter.hpp"
#include "server/router.hpp"
#include "store/error.hpp"

namespace kiv::server {
namespace {

// Fills in the segments the router matches on, split at each slash after the first: /a/b gives a
// and b, / gives one empty segment, and a trailing slash leaves an empty last one. The path must
// start with a slash, since its first character is dropped unseen, and nothing is percent-decoded.
http::Request request(const std::string& method, const std::string& path, std::string body = "") {
  http::Request r;
  r.method = method;
  r.path = path;
  std::string rest = path.substr(1);
  size_t start = 0;
  while (true) {
    size_t end = rest.find('/', start);
    // The last segment has no slash after it, so its length is npos, which takes the rest of the
    // string.
    r.segments.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  r.body = std::move(body);
  return r;
}

// A handler answering with its name and the path's parameters.
Handler named(std::string name) {
  // The name is captured by value because the handler outlives the argument. Parameters come out
  // in the order of the map's keys, not of the pattern, which is why the cases expect path before
  // room.
  return [name](http::Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
    return http::Text(200, out);
  };
}

// Covers the pattern forms one by one. A name in braces takes exactly one non-empty segment, so
// /v1/r/a/messages/ is a 404, while a name with dots takes the whole rest, slashes included. HEAD
// is served by the GET route.
TEST(Router, PatternsMethodsAndRefusals) {
  Router router;
  // The dollar sign ties the pattern to the root path alone; a bare slash at the end, as in
  // /static/ below, matches everything beneath it.
  router.Handle("GET /{$}", named("root"));
  router.Handle("GET /v1/r/{room}/docs", named("list"));
  router.Handle("GET /v1/r/{room}/docs/{path...}", named("get"));
  router.Handle("PUT /v1/r/{room}/docs/{path...}", named("put"));
  router.Handle("GET /v1/r/{room}/messages/{id}", named("message"));
  router.Handle("GET /static/", named("static"));

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/v1/r/a/docs", 200, "list room=a"},
      {"GET", "/v1/r/a/docs/x/y z", 200, "get path=x/y z room=a"},
      {"HEAD", "/v1/r/a/docs/x", 200, "get path=x room=a"},
      {"PUT", "/v1/r/a/docs/x", 200, "put path=x room=a"},
      {"GET", "/v1/r/a/messages/7", 200, "message id=7 room=a"},
      {"GET", "/v1/r/a/messages/", 404, "404 page not found\n"},
      {"GET", "/static/css/site.css", 200, "static"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/v1/r/a", 404, "404 page not found\n"},
  };
  for (auto& c : cases) {
    auto req = request(c.method, c.path);
    auto res = router.Serve(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
  // The path is known but not under this method, so the answer is 405. HEAD is listed because GET
  // is registered.
  auto req = request("DELETE", "/v1/r/a/docs/x");
  auto res = router.Serve(req);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.header("Allow"), "GET, HEAD, PUT");
}

// The route found once (Router::Route) serves as the search on every call would: the most
// specific route, whether its first segment is literal or not, the methods of a 405, and the
// route's plan.
TEST(Router, RouteFoundOnceServesAsAFreshSearch) {
  Router router;
  RouteOptions bulk, streamed, quick;
  bulk.bulk = true;
  streamed.stream_body = true;
  streamed.body_limit = 5;
  quick.quick = true;
  // Registered before the more specific routes, so /v1/x answering literal shows that specificity
  // decides and not the order of registration.
  router.Handle("GET /{a}/x", named("wild-first"));
  router.Handle("GET /v1/x", named("literal"));
  router.Handle("GET /v1/{b}", named("literal-then-wild"));
  router.Handle("GET /{a}/{b}", named("all-wild"));
  router.Handle("GET /{rest...}", named("rest"));
  router.Handle("PUT /v1/up", named("upload"), streamed);
  router.Handle("GET /v1/big/{file...}", named("big"), bulk);
  router.Handle("GET /ping", named("ping"), quick);
  // This pattern and the next differ only in the parameter's name, so neither is more specific;
  // the one registered first wins, and /v2/y answers with a=v2.
  router.Handle("GET /{a}/y", named("first-wild-y"));
  router.Handle("GET /{c}/y", named("second-wild-y"));

  // The Allow list gathers the methods of every route that matches the path: POST /v1/up gets PUT
  // from the upload route and GET and HEAD from the wildcard ones. A 405 has a quick plan because
  // no handler runs for it.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string allow;
    http::Plan plan;
  } cases[] = {
      {"GET", "/v1/x", 200, "literal", "", {}},
      {"GET", "/v2/x", 200, "wild-first a=v2", "", {}},
      {"GET", "/v1/z", 200, "literal-then-wild b=z", "", {}},
      {"GET", "/v2/z", 200, "all-wild a=v2 b=z", "", {}},
      {"GET", "/v1/x/z", 200, "rest rest=v1/x/z", "", {}},
      {"HEAD", "/v1/big/a/b", 200, "big file=a/b", "", {.bulk = true}},
      {"PUT", "/v1/up", 200, "upload", "", {.body_limit = 5, .streams_body = true}},
      {"GET", "/ping", 200, "ping", "", {.quick = true}},
      {"GET", "/v2/y", 200, "first-wild-y a=v2", "", {}},
      {"POST", "/v1/x", 405, "Method Not Allowed\n", "GET, HEAD", {.quick = true}},
      {"POST", "/v1/up", 405, "Method Not Allowed\n", "GET, HEAD, PUT", {.quick = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto routed = request(c.method, c.path);
    http::Plan plan = router.Route(routed);
    EXPECT_EQ(plan.body_limit, c.plan.body_limit);
    EXPECT_EQ(plan.streams_body, c.plan.streams_body);
    EXPECT_EQ(plan.bulk, c.plan.bulk);
    EXPECT_EQ(plan.quick, c.plan.quick);
    // This request never passes through Route, so Serve has to search for itself; both requests
    // must get the same answer.
    auto fresh = request(c.method, c.path);
    for (auto* req : {&routed, &fresh}) {
      auto res = router.Serve(*req);
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.header("Allow"), c.allow);
    }
  }
}

// What the io thread answers: a quick route or a refusal that needs no handler; nothing sends the
// request to a worker.
TEST(Router, ServeQuickAnswersOnlyWhatNeedsNoWorker) {
  Router router;
  int handled = 0;
  // The router keeps copies of this handler, but they share one counter through the reference,
  // which gives the total over both routes.
  auto handler = [&handled](http::Request&) {
    ++handled;
    return http::Text(200, "handler");
  };
  RouteOptions quick;
  quick.quick = true;
  router.Handle("GET /plain", handler);
  router.Handle("GET /quick", handler, quick);
  // Answers a request whose body is over the limit in place of the route's handler, so even /plain
  // can then be answered without a worker.
  router.RefuseBodies([](http::Request&) { return http::Text(400, "too large"); });

  struct Case {
    std::string path;
    bool over_limit;
    std::optional<std::string> answer;  // nullopt: left to a worker
  } cases[] = {
      {"/plain", false, std::nullopt},
      {"/plain", true, "too large"},
      {"/quick", false, "handler"},
      {"/nothing", false, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.over_limit ? " with a body over the limit" : ""));
    auto req = request("GET", c.path);
    // The flag is set before routing, and Route runs before ServeQuick, which answers from the
    // route found.
    req.body_over_limit = c.over_limit;
    router.Route(req);
    auto quick_answer = router.ServeQuick(req);
    // An assertion that stops the test, since the next line reads the answer's body.
    ASSERT_EQ(quick_answer.has_value(), c.answer.has_value());
    if (c.answer) EXPECT_EQ(quick_answer->body, *c.answer);
  }
  EXPECT_EQ(handled, 1) << "only the quick route's handler runs on the io thread";
}

// A fallback serves what no route matches, on a worker unless its options say quick, but never
// a path that is known under other methods (405), and a body over its limit gets the plain 404
// on the io thread.
TEST(Router, FallbackServesWhatNoRouteMatches) {
  Router router;
  router.Handle("GET /known/{id}", named("known"));
  router.Handle("POST /form", named("form"));
  RouteOptions options;
  options.body_limit = 100;
  // The options apply to the fallback as they would to a route, so its limit of 100 shows up in
  // the plan of an unmatched path.
  router.Fallback([](http::Request& r) { return http::Text(404, "missing " + r.method + " " + r.path); }, options);

  // HEAD /known is one segment short of /known/{id}, so no pattern matches and the fallback
  // answers. GET /form matches a pattern under another method and stays a 405.
  struct Case {
    std::string method, path;
    bool over_limit;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/known/7", false, 200, "known id=7"},
      {"GET", "/nothing/here", false, 404, "missing GET /nothing/here"},
      {"POST", "/nothing", false, 404, "missing POST /nothing"},
      {"HEAD", "/known", false, 404, "missing HEAD /known"},
      {"GET", "/form", false, 405, "Method Not Allowed\n"},
      {"POST", "/nothing", true, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto req = request(c.method, c.path);
    req.body_over_limit = c.over_limit;
    http::Plan plan = router.Route(req);
    // The plan carries the fallback's limit and is not quick, whether or not the body turned out
    // too large.
    if (c.path.starts_with("/nothing")) {
      EXPECT_EQ(plan.body_limit, 100u);
      EXPECT_FALSE(plan.quick);
    }
    // Only a body over the limit is refused on the io thread; the fallback itself runs on a worker.
    EXPECT_EQ(router.ServeQuick(req).has_value(), c.over_limit);
    auto res = router.Serve(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

// Time the test moves by hand, in seconds. It is shared by the whole file, so a test that uses it
// sets it first.
double fake_now = 1000;
double fakeClock() { return fake_now; }

// With a rate of 20 a second and a burst of 60, a new key starts with 60 requests. Allow returns a
// bool, so adding it up counts the requests let through.
TEST(Limiter, BurstRefillAndSweep) {
  Limiter limiter;
  limiter.now = fakeClock;
  fake_now = 1000;
  int allowed = 0;
  for (int i = 0; i < 61; ++i) allowed += limiter.Allow("agent:1", 20, 60);
  EXPECT_EQ(allowed, 60) << "the 61st request in the same instant is refused";
  EXPECT_TRUE(limiter.Allow("agent:2", 20, 60)) << "buckets are per key";
  // The bucket was empty, so one second brings back 20 and the last 5 of the 25 tries are refused.
  fake_now += 1;
  allowed = 0;
  for (int i = 0; i < 25; ++i) allowed += limiter.Allow("agent:1", 20, 60);
  EXPECT_EQ(allowed, 20) << "one second refills 20";
  // Both keys have now been idle for more than ten minutes, and Sweep must drop them so that the
  // table does not grow with every key ever seen.
  fake_now += 601;
  limiter.Sweep();
  EXPECT_EQ(limiter.size(), 0u);
}

// Waiters are registered per number, and each call of Wait gives its own signal, so two waiters on
// 1 can be dropped or fired apart.
TEST(Bus, NotifyFiresOnceAndForgetUnregisters) {
  Bus bus;
  auto a = bus.Wait(1), b = bus.Wait(1), c = bus.Wait(2);
  int woken = 0;
  a->onFire([&] { ++woken; });
  // Removes just this one of the two waiters on 1, so the notice below must not reach it.
  bus.Forget(1, b);
  EXPECT_EQ(bus.waiting(1), 1u);
  bus.Notify(1);
  EXPECT_TRUE(a->fired());
  EXPECT_FALSE(b->fired());
  EXPECT_FALSE(c->fired());
  // Firing also unregisters, so a waiter that wants the next notice has to call Wait again.
  EXPECT_EQ(bus.waiting(1), 0u);
  // Neither a second notice nor firing the signal directly may run the waker again; the count
  // stays at 1.
  bus.Notify(1);
  a->fire();
  EXPECT_EQ(woken, 1);
  // A notice can come between getting the signal and setting its waker. Running the waker at once
  // keeps that wake-up from being lost.
  int late = 0;
  a->onFire([&] { ++late; });
  EXPECT_EQ(late, 1) << "arming a fired signal runs the waker at once";
  c->disarm();
  bus.Forget(2, c);
  EXPECT_EQ(bus.waiting(2), 0u);
}

// Keys are found whatever their case, a null counts as absent, and text after the first JSON value
// is ignored.
TEST(Frame, DecodeBodies) {
  auto ok = decode(request("POST", "/x", R"({"To":["a"],"BODY":"hi","kind":null} trailing)"));
  EXPECT_EQ(ok.strings("to"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ok.str("body"), "hi");
  EXPECT_FALSE(ok.has("kind"));
  struct Case {
    // Empty, cut short, an array and a string: only an object will do. The last body would be
    // valid JSON, but 1048576 spaces fill the first MiB and push the object beyond it.
    std::string body;
  } bad[] = {{""}, {"{"}, {"[1]"}, {"\"x\""}, {std::string(1048576, ' ') + "{}"}};
  for (const auto& c : bad) {
    // Written as try and catch because the error's fields are checked too; the failure after the
    // call reports a body that was accepted.
    try {
      decode(request("POST", "/x", c.body));
      ADD_FAILURE() << c.body.substr(0, 20);
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.code(), "bad_json");
      // Searching backwards from position 0 can only match at the start, so this tests the prefix
      // and leaves the parser's own wording open.
      EXPECT_EQ(e.message().rfind("the body must be JSON: ", 0), 0u) << e.message();
    }
  }
  // Decoding succeeds here; a wrong type is noticed only when the field is read. A single string
  // is not taken as a list, nor a quoted digit as a number.
  auto typed = decode(request("POST", "/x", R"({"to":"a","n":"1"})"));
  EXPECT_THROW(typed.strings("to"), Error);
  EXPECT_THROW(typed.integer("n"), Error);
}

// A number counts by its value and not its spelling, so 3.0 is 3 and -2e3 is -2000, while 2.5 is
// refused. The limits are checked on both the integer and the floating-point form.
TEST(Frame, WholeNumbersOnlyWithinInt64) {
  struct Case {
    std::string value;
    std::optional<int64_t> want;  // nullopt: 400 bad_json
  } cases[] = {
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"3.0", 3},
      {"-2e3", -2000},
      {"2.5", std::nullopt},
      {"-9223372036854775808.0", INT64_MIN},
      {"9223372036854775808.0", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e308", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The body itself is valid for every case, so a refusal comes from integer and not from
    // decode.
    auto body = decode(request("POST", "/x", R"({"n":)" + c.value + "}"));
    if (c.want) {
      EXPECT_EQ(body.integer("n"), c.want);
      continue;
    }
    try {
      body.integer("n");
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.code(), "bad_json");
    }
  }
}

TEST(Frame, ErrorBodies) {
  Error quota = Fail(507, "over_quota", "room is full");
  // The extra fields join the error's own in key order, so quota_bytes comes out first although it
  // was added last.
  quota.With("used_bytes", 10).With("quota_bytes", 5);
  auto r = ErrorResponse(quota);
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, R"({"error":"over_quota","message":"room is full","quota_bytes":5,"used_bytes":10})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // An exception that is not an Error becomes a plain 500, and its text stays out of the body.
  auto internal = ErrorResponse(std::runtime_error("disk on fire"));
  EXPECT_EQ(internal.status, 500);
  EXPECT_EQ(internal.body, R"({"error":"internal","message":"internal error"})");
  // Angle brackets and ampersands are written as escapes, which a JSON reader turns back into the
  // same characters.
  EXPECT_EQ(Json(200, {{"html", "<b>&"}}).body, R"({"html":"\u003cb\u003e\u0026"})");
}

TEST(Frame, QueryPathAndClientAddress) {
  auto req = request("GET", "/v1/r/a/messages/12");
  // The first of two equal keys wins, so limit is 7 and not 9. The value must be a number to its
  // end: 7x gives the default of 3, just as a missing key does.
  req.query = {{"limit", "7"}, {"bad", "7x"}, {"limit", "9"}};
  EXPECT_EQ(queryInt(req, "limit", 3), 7);
  EXPECT_EQ(queryInt(req, "bad", 3), 3);
  EXPECT_EQ(queryInt(req, "missing", 3), 3);
  // The id is read from the parameters the router would have set, not from the path, so the test
  // sets them itself.
  req.params["id"] = "12";
  EXPECT_EQ(pathID(req), 12);
  req.params["id"] = "abc";
  try {
    pathID(req);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "bad_id");
    EXPECT_EQ(e.message(), "the id must be a number");
  }
  struct Case {
    std::string peer, forwarded, want;
  } cases[] = {
      {"127.0.0.1", "203.0.113.9, 10.0.0.1", "203.0.113.9"},
      {"::1", " 198.51.100.2 ", "198.51.100.2"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"192.0.2.4", "203.0.113.9", "192.0.2.4"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.peer = c.peer;
    // An empty entry leaves the header out altogether, so that case shows the peer's own address
    // being used.
    if (!c.forwarded.empty()) r.headers.push_back({"X-Forwarded-For", c.forwarded});
    EXPECT_EQ(clientIP(r), c.want) << c.peer << " " << c.forwarded;
  }
}

}  // namespace
}  // namespace kiv::server
