// The console's frame without the network: pages drawn through the server's routes, the
// error page, the signed-in and room wrappers, and the static files.
#include <gtest/gtest.h>

#include "server/room_fixture.hpp"
#include "server/web/web.hpp"
#include "store/accounts.hpp"

namespace kiv::web {
namespace {

// Builds a request by hand, splitting the query at '&' and '=' but decoding nothing: percent
// escapes and '+' stay as typed, and a raw blank in a target survives. The target "/t/mine?a=b&c=d
// e" gives the path "/t/mine", the pairs (a, b) and (c, d e), and the segments "t" and "mine". The
// target itself is kept whole, because the sign-in redirect is checked against it.
http::Request request(const std::string& method, const std::string& target, std::string body = "",
                      std::vector<http::Header> headers = {}) {
  http::Request r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  // Without a '?' the position is npos, and substr then takes the whole target as the path.
  r.path = target.substr(0, q);
  if (q != std::string::npos) {
    std::string rest = target.substr(q + 1);
    size_t start = 0;
    // The bound is "<=" so that a query ending in '&' still finishes: for "a=1&" the last round
    // starts at 4, the size of the text, finds an empty pair, adds nothing and stops.
    while (start <= rest.size()) {
      size_t amp = rest.find('&', start);
      std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      size_t eq = pair.find('=');
      // A pair without '=' becomes a key with an empty value, since substr up to npos keeps the
      // whole text as the key.
      if (!pair.empty()) r.query.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  // The path has to begin with '/'. An empty one would make substr throw, because position 1 lies
  // past its end.
  std::string p = r.path.substr(1);
  size_t start = 0;
  // The segment is pushed before the end is tested, so "/" gives one empty segment and "/a/" gives
  // "a" and an empty one, the same result as consoleRequest.
  while (true) {
    size_t end = p.find('/', start);
    r.segments.push_back(p.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Gives each test a console over one room and two signed-in people: owner_ belongs to the room,
// while stranger_ has an account and a valid session but no membership. Tests send requests
// through serve, and those that need a handler of their own first register it under a "/t" path on
// console(), so that the wrappers can be watched apart from the real pages.
class ConsoleTest : public server::RoomFixture {
 protected:
  void SetUp() override {
    openConsole("Team Room");
    owner_ = store::CreateWebSession(*store_, person_.UserID);
    // Only the users row is written, with no member row, so a room refusing this person shows the
    // membership check at work and not a missing session. The id is read inside the same
    // transaction, right after the insert.
    stranger_id_ = store_->Write([](store::Tx& tx) {
      tx.exec("INSERT INTO users(email, created_at) VALUES ('s@example.com', 1)");
      return tx.lastId();
    });
    stranger_ = store::CreateWebSession(*store_, stranger_id_);
  }

  // A null session sends no Cookie header at all, which is how the tests ask as a signed-out
  // visitor.
  http::Response serve(const std::string& method, const std::string& target, const std::string& body = "",
                       const store::NewWebSession* session = nullptr) {
    std::vector<http::Header> headers;
    // The session cookie stands between two others, so every signed-in request also checks that
    // the server picks it out of the list by its name.
    if (session) headers.push_back({"Cookie", "theme=dark; kiv_session=" + session->ID + "; x=y"});
    auto r = request(method, target, body, headers);
    return server_->Serve(r);
  }
  Console& console() { return server_->console(); }

  store::NewWebSession owner_, stranger_;
  int64_t stranger_id_ = 0;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ConsoleTest, PublicPagesDrawForEveryoneWithTheLayout) {
  struct Case {
    std::string path, title;
  } cases[] = {{"/", "vorla · where your agents work together"},
               {"/help", "Connect an agent"},
               {"/terms", "Terms of use"},
               {"/privacy", "Privacy"}};
  // Each page is fetched twice. Signed out it must offer the sign-in link and hold no token field;
  // with the owner's cookie it must show the email and the hidden field with exactly that
  // session's token, which later posts are compared with.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = serve("GET", c.path);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(out.header("Cache-Control"), "no-store");
    EXPECT_TRUE(contains(out.header("Content-Security-Policy"), "script-src 'self'"));
    EXPECT_TRUE(contains(out.body, "<title>" + c.title + "</title>"));
    EXPECT_TRUE(contains(out.body, "href=\"/login\""));  // signed out
    EXPECT_FALSE(contains(out.body, "name=\"csrf\""));

    auto in = serve("GET", c.path, "", &owner_);
    EXPECT_EQ(in.status, 200);
    EXPECT_TRUE(contains(in.body, "o@example.com"));
    EXPECT_TRUE(contains(in.body, "<input type=\"hidden\" name=\"csrf\" value=\"" + owner_.CSRF + "\">"));
    EXPECT_FALSE(contains(in.body, "href=\"/login\""));
  }
  EXPECT_TRUE(contains(serve("GET", "/").body, "<main class=\"landing\""));
  EXPECT_TRUE(contains(serve("GET", "/").body, "Create a room"));
  EXPECT_TRUE(contains(serve("GET", "/", "", &owner_).body, "Open your rooms"));
  EXPECT_TRUE(contains(serve("GET", "/help").body, "curl -fsSL http://127.0.0.1:9/dl/kiv-linux-amd64"));
  // An ended session reads as signed out.
  store::EndWebSession(*store_, owner_.ID);
  EXPECT_FALSE(contains(serve("GET", "/", "", &owner_).body, "o@example.com"));
}

TEST_F(ConsoleTest, RenderBannersAndItsFailures) {
  // Draws the "error" template directly, without a route, so the target's query is the only thing
  // that differs between the calls below.
  auto page = [&](const std::string& target) {
    auto r = request("GET", target);
    Page p;
    p.Title = "T";
    p.Data = {{"Name", "<b>x</b>"}};
    return console().render(r, "error", p);
  };
  EXPECT_TRUE(contains(page("/x?done=saved").body, "<span>Saved.</span>"));
  EXPECT_TRUE(contains(page("/x?done=password").body, "<span>Password saved.</span>"));
  // The done value is a code that selects a fixed sentence. An unknown code draws no status
  // element, so a link cannot put words of its own on the page.
  EXPECT_FALSE(contains(page("/x?done=nonsense").body, "role=\"status\""));
  EXPECT_FALSE(contains(page("/x").body, "role=\"status\""));

  auto r = request("GET", "/x");
  // A template name that does not exist is answered with a 500 and a plain body naming it; render
  // does not throw here.
  auto unknown = console().render(r, "no_such_page", Page{});
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "unknown page no_such_page");
}

// A path that nothing serves gets the console's page, with the headers and the look of every
// page; the agent API keeps the plain answer its client reads, and 405s stay 405s.
TEST_F(ConsoleTest, UnknownPathsGetTheNotFoundPage) {
  for (const std::string& path :
       std::vector<std::string>{"/made-up-x1", "/r/" + slug_ + "/made-up-x2", "/static", "/rooms/made-up-x3/y"}) {
    SCOPED_TRACE(path);
    // Every path is tried signed out and signed in, as the not-found page also carries the layout
    // with the person's email.
    const store::NewWebSession* sessions[] = {nullptr, &owner_};
    for (const store::NewWebSession* session : sessions) {
      auto r = serve("GET", path + "?a=<b>", "", session);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      EXPECT_TRUE(contains(r.header("Content-Security-Policy"), "script-src 'self'"));
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
      EXPECT_TRUE(contains(r.body, "<html lang=\"en\">"));
      EXPECT_TRUE(contains(r.body, "<title>Page not found</title>"));
      // The address itself is not repeated: a page of this site never shows text a link made up.
      EXPECT_FALSE(contains(r.body, "made-up"));
      // One comparison serves both rounds: the email must be there exactly when a session was
      // sent.
      EXPECT_EQ(contains(r.body, "o@example.com"), session != nullptr);
    }
  }
  // The post has neither a session nor a token, yet the answer is 404 and not 403 or a redirect to
  // sign-in: those checks belong to registered routes.
  auto posted = serve("POST", "/nothing", "a=b");
  EXPECT_EQ(posted.status, 404);
  EXPECT_TRUE(contains(posted.body, "<title>Page not found</title>"));

  for (const std::string& path : std::vector<std::string>{"/v1/nothing", "/v1/r/" + slug_ + "/nothing", "/v1"}) {
    SCOPED_TRACE(path);
    auto r = serve("GET", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  EXPECT_EQ(serve("GET", "/logout").status, 405);
}

TEST_F(ConsoleTest, FailShowsTheErrorPageAtTheRefusalsStatus) {
  console().Handle("GET /t/refuse", [](http::Request&) -> http::Response {
    // The argument fills the braces first and the finished message is escaped when drawn, so the
    // markup around "ann" arrives as text.
    throw Fail(409, "conflict", "the name <b>{}</b> is taken", "ann");
  });
  console().Handle("GET /t/crash", [](http::Request&) -> http::Response {
    // An exception other than Fail may carry internal details. This one names a path so that the
    // test can prove the page shows only the general sentence.
    throw std::runtime_error("database file is locked at /secret/path");
  });
  auto refused = serve("GET", "/t/refuse", "", &owner_);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(refused.header("Cache-Control"), "no-store");
  EXPECT_TRUE(contains(refused.body, "<title>Error</title>"));
  EXPECT_TRUE(contains(refused.body, "role=\"alert\"><span>the name &lt;b&gt;ann&lt;/b&gt; is taken</span>"));
  EXPECT_TRUE(contains(refused.body, "That did not work"));
  EXPECT_TRUE(contains(refused.body, "o@example.com"));  // the person is still shown

  auto crashed = serve("GET", "/t/crash");
  EXPECT_EQ(crashed.status, 500);
  EXPECT_TRUE(contains(crashed.body, "Something went wrong on our side."));
  EXPECT_FALSE(contains(crashed.body, "/secret/path"));
}

TEST_F(ConsoleTest, SignedInRoutesSendStrangersToSignInWithALocalNext) {
  // Counts the runs of both handlers. It must still be 0 after all the redirects, which shows that
  // the wrapper answers before the handler is reached.
  int calls = 0;
  console().HandleSignedIn("GET /t/mine", [&](http::Request&, const WebUser& user) {
    ++calls;
    return http::Text(200, user.Email);
  });
  console().HandleSignedIn("POST /t/mine", [&](http::Request&, const WebUser& user) {
    ++calls;
    return http::Text(200, "posted by " + user.Email);
  });
  // The location carries the whole target as one encoded value: '/' becomes %2F, '?' %3F, '=' %3D,
  // '&' %26 and a blank '+'. Without this the target's own "&c=" would read as a second parameter
  // of the sign-in page.
  struct Case {
    std::string method, target, location;
  } cases[] = {
      {"GET", "/t/mine", "/login?next=%2Ft%2Fmine"},
      {"GET", "/t/mine?a=b&c=d e", "/login?next=%2Ft%2Fmine%3Fa%3Db%26c%3Dd+e"},
      {"POST", "/t/mine", "/login?next=%2Ft%2Fmine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = serve(c.method, c.target);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), c.location);
  }
  // A target that would leave the site after sign-in becomes the home page.
  auto r = request("GET", "/t/mine");
  // Only the target changes; path and segments still say "/t/mine", so the route matches and just
  // the computed next value differs. A browser reads a leading "//" as the start of another host.
  r.target = "//evil.example/t/mine";
  EXPECT_EQ(server_->Serve(r).header("Location"), "/login?next=%2F");
  EXPECT_EQ(calls, 0);

  EXPECT_EQ(serve("GET", "/t/mine", "", &owner_).body, "o@example.com");
  EXPECT_EQ(calls, 1);
}

TEST_F(ConsoleTest, LocalNextKeepsOnlyLocalPaths) {
  // What is kept begins with a single '/' and holds no control characters. A second '/' or a '\'
  // after the first leads browsers to another host, and a line break could end the Location header
  // early. Everything refused, the empty text included, becomes "/".
  struct Case {
    std::string next, want;
  } cases[] = {{"/r/team/docs", "/r/team/docs"},
               {"/rooms?done=saved", "/rooms?done=saved"},
               {"/", "/"},
               {"", "/"},
               {"rooms", "/"},
               {"https://evil.example/", "/"},
               {"//evil.example/", "/"},
               {"/\\evil.example", "/"},
               {"/a\r\nSet-Cookie: x=y", "/"},
               {"/a\tb", "/"},
               {"javascript:alert(1)", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    EXPECT_EQ(localNext(c.next), c.want);
  }
}

TEST_F(ConsoleTest, PostsOfSignedInRoutesNeedTheSessionsToken) {
  int calls = 0;
  console().HandleSignedIn("POST /t/change", [&](http::Request&, const WebUser&) {
    ++calls;
    return redirect("/done");
  });
  // The token counts only as a field of the body and only when it equals the session's own in
  // full. In the malformed row the token is right, but "%zz" is no valid escape, and the whole
  // form is refused for it.
  struct Case {
    std::string why, body;
    int status;
  } cases[] = {
      {"no field", "name=x", 403},
      {"empty field", "csrf=&name=x", 403},
      {"another session's token", "csrf=" + stranger_.CSRF, 403},
      {"token in the query only", "name=x", 403},
      {"one byte short", "csrf=" + owner_.CSRF.substr(1), 403},
      {"malformed body", "csrf=" + owner_.CSRF + "&x=%zz", 403},
      {"the session's token", "name=x&csrf=" + owner_.CSRF, 303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The row's label selects the target here, so the label and this text must change together;
    // otherwise that row would go on passing without a token in the query.
    std::string target = c.why == "token in the query only" ? "/t/change?csrf=" + owner_.CSRF : "/t/change";
    auto r = serve("POST", target, c.body, &owner_);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_TRUE(contains(r.body, "this form expired; reload the page and try again"));
    }
  }
  EXPECT_EQ(calls, 1);
}

TEST_F(ConsoleTest, RoomRoutesGiveTheRoomAndThePersonsActor) {
  // Says whether the handler ran and keeps the page as it was handed over. The copy has to be made
  // before the handler sets Title and Tab, as the test expects both to arrive empty.
  std::optional<Page> seen;
  console().HandleRoom("GET /r/{slug}/t", [&](http::Request& r, Page& page) {
    seen = page;
    page.Title = "Room";
    page.Tab = "docs";
    return console().render(r, "error", page);
  });
  auto in = serve("GET", "/r/" + slug_ + "/t", "", &owner_);
  EXPECT_EQ(in.status, 200);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->User->ID, person_.UserID);
  EXPECT_EQ(seen->Room->Slug, slug_);
  EXPECT_EQ(seen->Me->ActorID, person_.ActorID);
  EXPECT_TRUE(seen->Title.empty() && seen->Tab.empty() && seen->Done.empty() && seen->Error.empty());
  // The room header with the current tab and the owner's Settings tab.
  EXPECT_TRUE(contains(in.body, "<main class=\"room\""));
  EXPECT_TRUE(contains(in.body, ">Team Room</h1>"));
  EXPECT_TRUE(contains(in.body, "href=\"/r/" + slug_ + "/docs\" class=\"current\""));
  EXPECT_TRUE(contains(in.body, "href=\"/r/" + slug_ + "/settings\""));

  // Cleared so that the last check covers everything below: neither the stranger's requests nor
  // the owner's request after the deletion may reach the handler.
  seen.reset();
  // A room the stranger is not in and a room that does not exist must get the same status and
  // wording, so the answer does not tell which slugs are taken.
  for (const std::string& slug : {std::string(slug_), std::string("no-such-room")}) {
    SCOPED_TRACE(slug);
    auto out = serve("GET", "/r/" + slug + "/t", "", &stranger_);
    EXPECT_EQ(out.status, 404);
    EXPECT_TRUE(contains(out.body, "no room " + slug + " for you"));
    EXPECT_FALSE(contains(out.body, "Team Room"));
  }
  store::DeleteRoom(*store_, person_);
  EXPECT_EQ(serve("GET", "/r/" + slug_ + "/t", "", &owner_).status, 404);
  EXPECT_FALSE(seen);
}

TEST_F(ConsoleTest, RoomPostsCheckTheTokenFirstThenTheRate) {
  // Static, so that the lambda given to the limiter can read it without a capture. The limiter's
  // time stands still until the test moves it, and no allowance comes back during the loop.
  static double clock_now = 1000;
  server_->limiter().now = [] { return clock_now; };
  int calls = 0;
  console().HandleRoom("POST /r/{slug}/t", [&](http::Request&, Page&) {
    ++calls;
    return redirect("/ok");
  });
  // Without the token the room is not even looked up: a room that does not exist gives 403.
  EXPECT_EQ(serve("POST", "/r/no-such-room/t", "x=1", &owner_).status, 403);
  EXPECT_EQ(serve("POST", "/r/" + slug_ + "/t", "x=1", &owner_).status, 403);
  EXPECT_EQ(calls, 0);

  std::string body = "csrf=" + owner_.CSRF;
  // Thirty posts pass in the same instant and the next one gets 429 without running the handler,
  // so the count stays at 30.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(serve("POST", "/r/" + slug_ + "/t", body, &owner_).status, 303) << i;
  auto refused = serve("POST", "/r/" + slug_ + "/t", body, &owner_);
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(contains(refused.body, "too many actions; slow down"));
  EXPECT_EQ(calls, 30);
  // Moving from 1000 to 1001 earns two posts: two pass and the third is refused again.
  clock_now += 1;  // two more tokens a second
  EXPECT_EQ(serve("POST", "/r/" + slug_ + "/t", body, &owner_).status, 303);
  EXPECT_EQ(serve("POST", "/r/" + slug_ + "/t", body, &owner_).status, 303);
  EXPECT_EQ(serve("POST", "/r/" + slug_ + "/t", body, &owner_).status, 429);
}

TEST_F(ConsoleTest, StaticFilesAndOversizedForms) {
  struct Case {
    std::string path, type;
  } cases[] = {{"/static/style.css", "text/css; charset=utf-8"},
               {"/static/app.js", "text/javascript; charset=utf-8"},
               {"/static/icon.svg", "image/svg+xml"},
               {"/static/icons.svg", "image/svg+xml"},
               {"/static/fonts/inter-400.woff2", "font/woff2"},
               {"/static/fonts/LICENSE-inter.txt", "text/plain; charset=utf-8"},
               {"/favicon.ico", "image/svg+xml"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = serve("GET", c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=3600");
    EXPECT_FALSE(r.body.empty());
  }
  // The first four bytes of a WOFF2 font are its signature, so this shows that binary content
  // arrives unaltered.
  EXPECT_EQ(serve("GET", "/static/fonts/inter-400.woff2").body.substr(0, 4), "wOF2");
  // The style sheet goes compressed to a browser that accepts it, and revalidates by its tag.
  auto css = request("GET", "/static/style.css", "", {{"Accept-Encoding", "gzip, deflate, br"}});
  auto packed = server_->Serve(css);
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.header("Vary"), "Accept-Encoding");
  EXPECT_LT(packed.body.size(), serve("GET", "/static/style.css").body.size());
  css.headers.push_back({"If-None-Match", packed.header("ETag")});
  auto again = server_->Serve(css);
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(serve("GET", "/static/nothing.css").status, 404);
  // The ".." stays in the path as a segment of its own, because request() does not resolve it. It
  // must not lead out of the static files to a template.
  EXPECT_EQ(serve("GET", "/static/../templates/base.html").status, 404);

  console().HandleSignedIn("POST /t/big", [](http::Request&, const WebUser&) { return http::Text(200, "ran"); });
  auto r = request("POST", "/t/big", "", {{"Cookie", "kiv_session=" + owner_.ID}});
  EXPECT_EQ(server_->Route(r).body_limit, kFormBodyLimit);
  // The flag is set by hand in place of sending a really large body. ServeQuick must then answer
  // by itself with 413, and the handler's "ran" is not what comes back.
  r.body_over_limit = true;
  EXPECT_TRUE(server_->ServeQuick(r).has_value());
  auto over = *server_->ServeQuick(r);
  EXPECT_EQ(over.status, 413);
  EXPECT_TRUE(contains(over.body, "the form is too large"));
}

}  // namespace
}  // namespace kiv::web
