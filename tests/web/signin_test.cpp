// The web sign-in routes in process: forms, cookies, CSRF, attempt buckets, redirects and mail,
// with a fast bcrypt cost and the log mailer (or a failing one) reading the codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <regex>
#include <thread>

#include "base/clock.hpp"
#include "server/server.hpp"
#include "server/web/mail.hpp"
#include "server/web/funcs.hpp"
#include "server/web/session.hpp"
#include "server/web/web.hpp"
#include "store/accounts.hpp"
#include "store/store.hpp"
#include "testkit/testkit.hpp"

namespace kiv::web {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A mailer that fails, or that blocks until released.
class TestMailer : public Mailer {
 public:
  // Counts the call before it waits, so a message that is held back counts too. Whether it fails
  // is decided only after the release.
  void Send(const std::string&, const std::string&, const std::string& body) override {
    std::unique_lock lock(mu_);
    ++calls_;
    // Waiting gives up mu_, so release() can take it. The condition is checked first, so an open
    // mailer goes straight through and a release that came earlier is not missed.
    released_.wait(lock, [this] { return open_; });
    if (fail_) throw std::runtime_error("resend: 422 X: {\"message\":\"bad\"}");
    last_ = body;
  }
  // Affects messages sent from now on, so call it before the request that should hang.
  void hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void release() {
    {
      // The lock ends with this inner block, before the wake-up, so a woken sender does not run
      // straight into a held mutex.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    released_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable released_;
  bool open_ = true;
  // Set directly by a test, without the lock, so change it only while no message is being sent.
  bool fail_ = false;
  int calls_ = 0;
  std::string last_;
};

// Stands for one device: two of these are two separate sessions. An empty cookie means signed out,
// and then no Cookie header is sent.
struct Browser {
  std::string cookie;  // the kiv_session value held
};

class SignInRoutes : public ::testing::Test {
 protected:
  void SetUp() override { build(std::make_shared<LogMailer>()); }

  // May be called again within a test to change the mailer. The store is opened once and kept, so
  // accounts and codes survive the change.
  void build(std::shared_ptr<Mailer> mailer) {
    // The old server goes first, so two servers never work on the one store.
    server_.reset();
    if (!store_) {
      store_ = store::Store::Open(dir_.path(), 1 << 30, store::Limits{});
      // 4 is the lowest cost bcrypt accepts, which means 16 rounds of key setup; these tests hash
      // many passwords.
      store_->BcryptCost = 4;
    }
    mailer_ = mailer;
    server::Config config;
    config.Mailer = mailer;
    server_ = server::Server::New(*store_, config);
  }

  // Names and values are both escaped, because an ampersand or equals sign in a password would
  // otherwise split the field. An email a@b and a code 1 become email=a%40b&code=1.
  static std::string encode(const Fields& fields) {
    std::string out;
    for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + queryEscape(k) + "=" + queryEscape(v);
    return out;
  }

  // Fills in by hand what parsing would produce, since no socket is involved. The peer address
  // matters: the attempt buckets count by it.
  http::Request request(const std::string& method, const std::string& target, const Fields& fields,
                        const Browser* browser, const std::string& peer) {
    http::Request r;
    r.method = method;
    r.target = target;
    // Without a question mark find gives npos, and substr then keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    r.path = path;
    // Starts after the leading slash: /login/email gives login and email, and / alone gives one
    // empty segment.
    for (size_t start = 1; start <= path.size();) {
      size_t end = path.find('/', start);
      r.segments.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (size_t q = target.find('?'); q != std::string::npos) {
      Form query(target.substr(q + 1));
      // Only these keys are copied into the parsed query. A test that needs another parameter
      // there has to add its name.
      for (const char* key : {"next", "email", "t", "done"})
        if (query.has(key)) r.query.emplace_back(key, query.get(key));
    }
    r.body = encode(fields);
    if (method == "POST") r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    if (browser && !browser->cookie.empty()) r.headers.push_back({"Cookie", "kiv_session=" + browser->cookie});
    r.peer = peer;
    r.started = Now();
    return r;
  }

  // Serves the request as the core does, waiting out answers that were handed to slow work;
  // a cookie set in the answer is kept by the browser.
  http::Response send(const std::string& method, const std::string& target, const Fields& fields = {},
                      Browser* browser = nullptr, const std::string& peer = "10.0.0.1") {
    http::Request r = request(method, target, fields, browser, peer);
    http::Response answer = server_->Serve(r);
    // A loop and not a single check, because a resumed request may be handed to slow work again.
    while (answer.suspend) {
      auto suspend = answer.suspend;
      // The limit keeps a signal that never fires from hanging the test run; the request is then
      // resumed anyway.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!suspend->signal->fired() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      answer = server_->Resume(r, [&] { return suspend->resume(false); });
    }
    if (browser) {
      for (const auto& h : answer.headers) {
        if (!http::equalsIgnoreCase(h.name, "Set-Cookie")) continue;
        std::smatch m;
        // The value may be empty, so a clearing cookie signs this browser out. If several are set,
        // the last one stays, as in a real browser.
        if (std::regex_search(h.value, m, std::regex("^kiv_session=([^;]*)"))) browser->cookie = m[1];
      }
    }
    return answer;
  }

  // Gives an empty string if the last mail holds no code. It needs the log mailer: with any other
  // mailer the cast gives null, so tests that build a TestMailer must not call it.
  std::string lastCode() {
    std::smatch m;
    std::string body = std::dynamic_pointer_cast<LogMailer>(mailer_)->Last();
    return std::regex_search(body, m, std::regex("code is (\\d{6})")) ? m[1].str() : "";
  }
  // The pattern stops at the first character that cannot be part of the token, so the next
  // parameter after it is left out.
  std::string lastLink() {
    std::smatch m;
    std::string body = std::dynamic_pointer_cast<LogMailer>(mailer_)->Last();
    return std::regex_search(body, m, std::regex("t=([A-Za-z0-9_-]+)")) ? m[1].str() : "";
  }

  // -1 stands for no row at all and cannot be mistaken for a real count.
  int64_t count(const std::string& sql) {
    return store_->Read([&](store::Q& q) { return q.one<int64_t>(sql).value_or(-1); });
  }

  // A confirmed account with a password, signed in in the browser.
  void signUp(const std::string& email, const std::string& password, Browser& browser) {
    auto r = send("POST", "/signup", {{"email", email}, {"password", password}, {"confirm", password}}, &browser);
    ASSERT_EQ(r.status, 303) << r.body;
    // The code can be read at once, because send returns only after the slow work that mails it is
    // done. A failed assertion in this helper leaves the helper, not the calling test.
    r = send("POST", "/signup/verify", {{"email", email}, {"code", lastCode()}}, &browser);
    ASSERT_EQ(r.status, 303) << r.body;
    ASSERT_FALSE(browser.cookie.empty());
  }

  // Takes the token from the store instead of from a page. The session must be alive: the result
  // is dereferenced unchecked.
  std::string csrfOf(const Browser& browser) { return store::WebSession(*store_, browser.cookie)->CSRF; }

  // Members are destroyed in reverse order, so the server goes before the store it refers to, and
  // the store before its folder.
  testkit::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<Mailer> mailer_;
  std::unique_ptr<server::Server> server_;
};

TEST(NextTarget, OnlyLocalPathsAreKept) {
  for (std::string bad : {"", "rooms", "//evil.example", "/\\evil.example", "/\t/evil.example", "/\n/evil.example",
                          "https://evil.example/", "javascript:alert(1)"}) {
    SCOPED_TRACE(bad);
    // Browsers read a backslash as a slash and drop tabs and line breaks from addresses, so
    // several of these would turn into //evil.example and leave the site.
    EXPECT_EQ(signInNext(bad), "/rooms");
  }
  EXPECT_EQ(signInNext("/r/team/docs"), "/r/team/docs");
  EXPECT_EQ(signInNext("/account?done=password"), "/account?done=password");
  EXPECT_EQ(queryEscape("a b/c?d=é"), "a+b%2Fc%3Fd%3D%C3%A9");
}

TEST(SessionCookie, AttributesAndTheFirstCookieRead) {
  // 2592000 seconds is 30 days.
  EXPECT_EQ(sessionCookie("abc", false), "kiv_session=abc; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
  EXPECT_EQ(sessionCookie("abc", true), "kiv_session=abc; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
  // Max-Age=0 makes the browser drop the cookie at once; the path must match the one it was set
  // with, or the old cookie stays.
  EXPECT_EQ(clearingCookie(false), "kiv_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  http::Request r;
  r.headers = {{"Cookie", "other=1; kiv_session=first; kiv_session=second"}, {"Cookie", "kiv_session=third"}};
  // The first match wins, both within one header and across several.
  EXPECT_EQ(cookieValue(r, "kiv_session"), "first");
  EXPECT_EQ(cookieValue(r, "missing"), "");
}

TEST_F(SignInRoutes, SignUpConfirmLandsOnNextSignedIn) {
  Browser browser;
  auto r = send("POST", "/signup",
                {{"email", "  Ann@Example.com "}, {"password", "correct horse"}, {"confirm", "correct horse"},
                 {"next", "/r/team/docs"}},
                &browser);
  ASSERT_EQ(r.status, 303) << r.body;
  // The address has been trimmed and put in lower case before it goes into the link, so the code
  // is stored and looked up under one spelling.
  EXPECT_EQ(r.header("Location"), "/signup/verify?email=ann%40example.com&next=%2Fr%2Fteam%2Fdocs");
  // The password alone opens no session for a new account; that waits until the mailed code proves
  // the address.
  EXPECT_TRUE(browser.cookie.empty());
  ASSERT_EQ(lastCode().size(), 6u);

  r = send("POST", "/signup/verify", {{"email", "ann@example.com"}, {"code", lastCode()}, {"next", "/r/team/docs"}},
           &browser);
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header("Location"), "/r/team/docs");
  std::string cookie = r.header("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  // The request came over plain HTTP, and a Secure cookie would not be sent back over it.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(send("GET", "/account", {}, &browser).status, 200);

  // The password works once confirmed; GET /login while signed in goes straight to next.
  Browser second;
  // Also shows that the form's next field is filtered: an address of another host is replaced by
  // /rooms.
  r = send("POST", "/login", {{"email", "ann@example.com"}, {"password", "correct horse"}, {"next", "//evil.example"}},
           &second);
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header("Location"), "/rooms");
  EXPECT_EQ(send("GET", "/login?next=%2Fr%2Fx", {}, &second).header("Location"), "/r/x");
}

TEST_F(SignInRoutes, SignedOutPagesRedirectToSignInAndBack) {
  auto r = send("GET", "/account?done=password");
  EXPECT_EQ(r.status, 303);
  // The whole target, query included, becomes one escaped value, so its own question mark and
  // equals sign do not mix with those of the sign-in page.
  EXPECT_EQ(r.header("Location"), "/login?next=%2Faccount%3Fdone%3Dpassword");
}

TEST_F(SignInRoutes, SessionCookieIsSecureBehindATrustedTlsProxyOnly) {
  Browser browser;
  signUp("ann@example.com", "correct horse", browser);
  struct Case {
    std::string peer;
    bool secure;
  };
  // Both requests carry the same header and differ only in the peer, so only the address decides
  // whether the header is believed.
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"10.0.0.9", false}}) {
    SCOPED_TRACE(c.peer);
    // Built by hand because send has no way to add a header; the loop below waits for slow work
    // just as send does.
    http::Request r = request("POST", "/login", {{"email", "ann@example.com"}, {"password", "correct horse"}}, nullptr,
                              c.peer);
    r.headers.push_back({"X-Forwarded-Proto", "https"});
    http::Response answer = server_->Serve(r);
    while (answer.suspend) {
      auto s = answer.suspend;
      while (!s->signal->fired()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      answer = server_->Resume(r, [&] { return s->resume(false); });
    }
    ASSERT_EQ(answer.status, 303);
    EXPECT_EQ(answer.header("Set-Cookie").find("Secure") != std::string::npos, c.secure);
  }
}

TEST_F(SignInRoutes, SigningInEndsTheBrowsersEarlierSession) {
  Browser browser;
  signUp("ann@example.com", "correct horse", browser);
  std::string before = browser.cookie;
  // The post carries the old cookie, which tells the server which session to end.
  ASSERT_EQ(send("POST", "/login", {{"email", "ann@example.com"}, {"password", "correct horse"}}, &browser).status, 303);
  EXPECT_NE(browser.cookie, before);
  // The old session is gone from the store, not merely replaced in the browser, so a kept copy of
  // its cookie is useless.
  EXPECT_FALSE(store::WebSession(*store_, before));
  EXPECT_TRUE(store::WebSession(*store_, browser.cookie));
}

TEST_F(SignInRoutes, SignedInPostsWithoutTheRightTokenChangeNothing) {
  Browser ann, other;
  signUp("ann@example.com", "correct horse", ann);
  signUp("bob@example.com", "battery staple", other);
  std::string foreign = csrfOf(other);
  struct Case {
    std::string path;
    Fields fields;
  };
  // No token, the valid token of another account, and the right token short of its first
  // character.
  for (const std::string& token : {std::string(), foreign, csrfOf(ann).substr(1)}) {
    // The other fields are correct in each case, so nothing but the token can be the reason for
    // the refusal. Three tokens and three actions make nine posts.
    for (const Case& c : {Case{"/account/password", {{"current", "correct horse"}, {"password", "new password!"},
                                                     {"confirm", "new password!"}}},
                          Case{"/account/delete", {{"confirm", "ann@example.com"}}},
                          Case{"/account/signout-all", {}}}) {
      SCOPED_TRACE(c.path + " token=" + token);
      Fields fields = c.fields;
      if (!token.empty()) fields.emplace_back("csrf", token);
      // A token in the query does not count.
      auto r = send("POST", c.path + "?csrf=" + csrfOf(ann), fields, &ann);
      EXPECT_EQ(r.status, 403);
      EXPECT_NE(r.body.find("this form expired; reload the page and try again"), std::string::npos);
    }
  }
  // One check for each action: the session still lives, the old password still works and no
  // account is marked deleted.
  EXPECT_TRUE(store::WebSession(*store_, ann.cookie));
  EXPECT_EQ(store::PasswordLogin(*store_, "ann@example.com", "correct horse").Email, "ann@example.com");
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE deleted_at IS NOT NULL"), 0);
}

TEST_F(SignInRoutes, AccountActionsWithTheToken) {
  Browser ann, elsewhere;
  signUp("ann@example.com", "correct horse", ann);
  ASSERT_EQ(send("POST", "/login", {{"email", "ann@example.com"}, {"password", "correct horse"}}, &elsewhere).status, 303);

  auto r = send("POST", "/account/password",
                {{"csrf", csrfOf(ann)}, {"current", "wrong one!!"}, {"password", "new password!"}, {"confirm", "new password!"}},
                &ann);
  // A form with a mistake comes back as a page with status 200; only a success redirects.
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("the current password is wrong"), std::string::npos);
  r = send("POST", "/account/password",
           {{"csrf", csrfOf(ann)}, {"current", "correct horse"}, {"password", "new password!"}, {"confirm", "other one!!"}},
           &ann);
  EXPECT_NE(r.body.find("the two passwords differ"), std::string::npos);
  r = send("POST", "/account/password",
           {{"csrf", csrfOf(ann)}, {"current", "correct horse"}, {"password", "new password!"}, {"confirm", "new password!"}},
           &ann);
  EXPECT_EQ(r.header("Location"), "/account?done=password");
  EXPECT_TRUE(store::WebSession(*store_, elsewhere.cookie));  // other sessions stay

  std::string old_cookie = ann.cookie;
  // Ends all sessions of the account, this one included, and gives this browser a new one. So its
  // cookie changes and it stays signed in, while the other browser is sent to the sign-in page.
  r = send("POST", "/account/signout-all", {{"csrf", csrfOf(ann)}}, &ann);
  EXPECT_EQ(r.header("Location"), "/account?done=signedout");
  EXPECT_NE(ann.cookie, old_cookie);
  EXPECT_EQ(send("GET", "/account", {}, &ann).status, 200);
  EXPECT_EQ(send("GET", "/account", {}, &elsewhere).status, 303);

  // The token is read again for each post, because the step before replaced the session it belongs
  // to.
  r = send("POST", "/account/delete", {{"csrf", csrfOf(ann)}, {"confirm", "someone@example.com"}}, &ann);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Type your email address to confirm."), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE deleted_at IS NOT NULL"), 0);
  // The typed address is trimmed and compared without regard to case.
  r = send("POST", "/account/delete", {{"csrf", csrfOf(ann)}, {"confirm", "  ANN@example.COM "}}, &ann);
  EXPECT_EQ(r.header("Location"), "/");
  EXPECT_EQ(r.header("Set-Cookie").find("kiv_session=;"), 0u);
  // The account's row stays in the table and is only marked with a time.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE deleted_at IS NOT NULL"), 1);
}

TEST_F(SignInRoutes, SignOutClearsTheCookieAndEndsTheSessionOnlyWithTheToken) {
  Browser ann;
  signUp("ann@example.com", "correct horse", ann);
  std::string session = ann.cookie;
  // Without the token the browser still loses its cookie, but the session lives on, so a forged
  // post cannot end it.
  auto r = send("POST", "/logout", {}, &ann);
  EXPECT_EQ(r.header("Location"), "/");
  EXPECT_EQ(r.header("Set-Cookie").find("kiv_session=; Path=/; Max-Age=0"), 0u);
  EXPECT_TRUE(store::WebSession(*store_, session));
  // The answer above emptied the cookie, so it is put back to try again with the token.
  ann.cookie = session;
  send("POST", "/logout", {{"csrf", csrfOf(ann)}}, &ann);
  EXPECT_FALSE(store::WebSession(*store_, session));
}

TEST_F(SignInRoutes, CodeAndLinkSignIn) {
  Browser ann;
  auto r = send("POST", "/login/email", {{"email", " Ann@Example.com"}, {"next", "/r/x"}}, &ann);
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header("Location"), "/login/code?email=ann%40example.com&next=%2Fr%2Fx");
  std::string body = std::dynamic_pointer_cast<LogMailer>(mailer_)->Last();
  // The test sets no base URL, so the link starts with the configuration's default.
  EXPECT_NE(body.find("http://127.0.0.1:8080/login/link?t=" + lastLink() + "&next=%2Fr%2Fx"), std::string::npos);

  // One wrong guess opens no session and does not use up the real code, which works on the next
  // line.
  r = send("POST", "/login/code", {{"email", "ann@example.com"}, {"code", "000000"}}, &ann);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(ann.cookie.empty());
  r = send("POST", "/login/code", {{"email", "ann@example.com"}, {"code", lastCode()}, {"next", "/r/x"}}, &ann);
  EXPECT_EQ(r.header("Location"), "/r/x");
  EXPECT_FALSE(ann.cookie.empty());

  // The link's GET only shows the button; the POST signs in, once.
  Browser phone;
  // Asked for without a browser and opened on the phone: the link is not tied to the device that
  // requested it.
  send("POST", "/login/email", {{"email", "ann@example.com"}});
  std::string link = lastLink();
  // As the GET changes nothing, a program that fetches the links in a mail cannot use the link up.
  EXPECT_EQ(send("GET", "/login/link?t=" + link + "&next=%2Fr%2Fx", {}, &phone).status, 200);
  EXPECT_TRUE(phone.cookie.empty());
  r = send("POST", "/login/link", {{"t", link}, {"next", "/r/x"}}, &phone);
  EXPECT_EQ(r.header("Location"), "/r/x");
  EXPECT_FALSE(phone.cookie.empty());
  Browser again;
  // A second browser tries the used link and is refused without getting a cookie.
  r = send("POST", "/login/link", {{"t", link}}, &again);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("this sign-in link has expired or was used; ask for a new one"), std::string::npos);
  EXPECT_TRUE(again.cookie.empty());
}

TEST_F(SignInRoutes, BadFormsAreAnsweredOnTheirPage) {
  Browser browser;
  signUp("ann@example.com", "correct horse", browser);
  struct Case {
    std::string path;
    Fields fields;
    std::string message;
  };
  // Far beyond any address or password the forms accept, including the 72 bytes that bcrypt can
  // take in.
  std::string huge(5000, 'a');
  // Each case comes from its own address, or the attempt buckets would soon answer in place of the
  // message under test.
  int peer = 0;
  // A field left out is read as empty, so the sign-up without a confirmation gets the message
  // about differing passwords. The wrong logins share one message, which does not tell whether the
  // address exists.
  for (const Case& c : {
           Case{"/login", {}, "wrong email or password"},
           Case{"/login", {{"email", huge + "@example.com"}, {"password", "x"}}, "wrong email or password"},
           Case{"/login", {{"email", "ann@example.com"}, {"password", huge}}, "wrong email or password"},
           Case{"/signup", {{"email", "new@example.com"}, {"password", "correct horse"}}, "the two passwords differ"},
           Case{"/signup", {{"email", huge}, {"password", "correct horse"}, {"confirm", "correct horse"}},
                "that does not look like an email address"},
           Case{"/signup", {{"email", "new@example.com"}, {"password", huge}, {"confirm", huge}}, "use at most 72 bytes"},
           Case{"/signup", {{"email", "ann@example.com"}, {"password", "correct horse"}, {"confirm", "correct horse"}},
                "an account with this email exists: sign in, or reset its password"},
           Case{"/signup/verify", {{"email", "ann@example.com"}, {"code", "123456"}},
                "that code has expired; ask for a new one"},
           Case{"/login/code", {{"email", "nobody@example.com"}, {"code", ""}}, "that code has expired; ask for a new one"},
           Case{"/login/email", {{"email", "not an address"}}, "that does not look like an email address"},
           Case{"/login/link", {{"t", "forged"}}, "this sign-in link has expired or was used; ask for a new one"},
           Case{"/reset", {{"email", "ann@example.com"}, {"code", "123456"}, {"password", "new password!"},
                           {"confirm", "new password!"}},
                "that code has expired; ask for a new one"},
           Case{"/signup/resend", {{"email", "ann@example.com"}}, "nothing to confirm for this address; sign in instead"},
       }) {
    SCOPED_TRACE(c.path + " " + c.message);
    Browser fresh;
    auto r = send("POST", c.path, c.fields, &fresh, "10.0.1." + std::to_string(++peer));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    EXPECT_TRUE(fresh.cookie.empty());
  }
  // Only the account and the session made at the start remain, so no refused form left anything
  // behind.
  EXPECT_EQ(count("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM web_sessions"), 1);

  // A body past the form limit is refused unread.
  http::Request big = request("POST", "/login", {{"email", std::string(kFormBodyLimit, 'x')}}, nullptr, "10.0.0.1");
  // The flag is set by hand because no connection reads the body here. With the body itself empty,
  // the 413 can only come from the flag.
  big.body_over_limit = true;
  big.body.clear();
  EXPECT_EQ(server_->Serve(big).status, 413);
}

TEST_F(SignInRoutes, AttemptBucketsRefuseBeforeTheStore) {
  // Eleven password attempts from one IP: the eleventh is refused.
  for (int i = 0; i < 11; ++i) {
    // A new account name each time keeps the bucket of any one address from filling, so only the
    // IP is counted. Each part of this test uses IPs of its own for the same reason.
    auto r = send("POST", "/login", {{"email", "u" + std::to_string(i) + "@example.com"}, {"password", "whatever!!"}},
                  nullptr, "10.0.2.1");
    EXPECT_NE(r.body.find(i < 10 ? "wrong email or password" : "too many attempts; wait a few minutes"),
              std::string::npos)
        << i;
  }
  // A ninth attempt on one address, from different IPs, is refused too.
  for (int i = 0; i < 9; ++i) {
    auto r = send("POST", "/login", {{"email", "Target@example.com"}, {"password", "whatever!!"}}, nullptr,
                  "10.0.3." + std::to_string(i));
    // Eight attempts on one address pass, i from 0 to 7, and the ninth is refused although its IP
    // is new.
    EXPECT_EQ(r.body.find("too many attempts") != std::string::npos, i == 8) << i;
  }
  // The sixth code request from one IP meets the "login:" bucket while the store would still issue.
  for (int i = 0; i < 6; ++i) {
    auto r = send("POST", "/login/email", {{"email", "c" + std::to_string(i) + "@example.com"}}, nullptr, "10.0.4.1");
    if (i < 5) {
      EXPECT_EQ(r.status, 303) << i;
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find("too many attempts; wait a few minutes"), std::string::npos);
    }
  }
  // Five rows for six requests: the refused one wrote no code.
  EXPECT_EQ(count("SELECT count(*) FROM login_codes WHERE ip = '10.0.4.1'"), 5);
}

TEST_F(SignInRoutes, ForgotLooksTheSameForUnknownAddresses) {
  Browser browser;
  signUp("ann@example.com", "correct horse", browser);
  auto* log = dynamic_cast<LogMailer*>(mailer_.get());
  std::string before = log->Last();
  auto r = send("POST", "/forgot", {{"email", "Nobody@example.com"}});
  // The same redirect as for a known address, so the answer does not reveal who has an account.
  EXPECT_EQ(r.header("Location"), "/reset?email=nobody%40example.com");
  EXPECT_EQ(log->Last(), before);
  r = send("POST", "/forgot", {{"email", "Ann@example.com"}});
  EXPECT_EQ(r.header("Location"), "/reset?email=ann%40example.com");
  // Stops the test here if no mail went out, because lastCode below would otherwise pick up the
  // code of the sign-up.
  ASSERT_NE(log->Last(), before);

  Browser other;
  r = send("POST", "/reset",
           {{"email", "ann@example.com"}, {"code", lastCode()}, {"password", "brand new pw"}, {"confirm", "brand new pw"}},
           &other);
  EXPECT_EQ(r.header("Location"), "/rooms");
  // A reset ends the sessions opened under the old password and signs in the browser that made it.
  EXPECT_FALSE(store::WebSession(*store_, browser.cookie));
  EXPECT_TRUE(store::WebSession(*store_, other.cookie));
}

TEST_F(SignInRoutes, MailFailingOrHangingHoldsNoHandler) {
  auto mailer = std::make_shared<TestMailer>();
  build(mailer);
  mailer->fail_ = true;
  auto r = send("POST", "/login/email", {{"email", "ann@example.com"}});
  EXPECT_EQ(r.status, 200);
  // The page shows its own sentence instead of the mailer's error text.
  EXPECT_NE(r.body.find("we could not send the email; try again later"), std::string::npos);
  // The code was stored before the mail was tried, and it stays there when sending fails.
  EXPECT_EQ(count("SELECT count(*) FROM login_codes"), 1);

  // A mailer that hangs: the handler hands the request over at once.
  mailer->fail_ = false;
  mailer->hold();
  // Kept in a variable because Resume needs the same request that Serve was given.
  http::Request req = request("POST", "/login/email", {{"email", "bob@example.com"}}, nullptr, "10.0.0.2");
  // Returns while Send is still blocked in another thread. Were the mail sent inside the handler,
  // this line would never come back, as the release comes only later.
  http::Response waiting = server_->Serve(req);
  ASSERT_TRUE(waiting.suspend);
  EXPECT_FALSE(waiting.suspend->signal->fired());
  mailer->release();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waiting.suspend->signal->fired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Once the mail is out, the resumed request ends in the usual redirect.
  auto done = server_->Resume(req, [&] { return waiting.suspend->resume(false); });
  EXPECT_EQ(done.status, 303);
}

}  // namespace
}  // namespace kiv::web
