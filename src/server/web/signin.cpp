/*
 * Serves the forms for signing in, signing up, resetting a password and managing an account. A
 * typical post reads its form, builds the page to show on failure, passes the limiter, and then
 * hands password work to the hashing pool or mail to the mailing pool. The job redraws the form on
 * an error, or else redirects, often through signIn, which sets the session cookie. Steps that
 * need a mailed code pass the address and the next target along in the query string, where
 * formPage picks them up again. The routes share one Accounts object, which owns both pools.
 */
#include "server/web/signin.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "server/api/frame.hpp"
#include "server/slow.hpp"
#include "server/web/funcs.hpp"
#include "server/web/session.hpp"
#include "store/accounts.hpp"
#include "store/error.hpp"
#include "store/rooms.hpp"

namespace kiv::web {

namespace {

// Mail waits on a remote API, so its pool may hold more jobs at once than there are cores.
constexpr size_t kMailThreads = 8;
// Below the handler pool, so that a storm of password checks leaves the API its share.
constexpr int kHashNice = 19;

using Job = std::function<http::Response()>;

// What the handlers and their jobs share. The console is held by reference, so it must outlive the
// routes and any job still running.
struct Accounts {
  // hardware_concurrency may return 0 when the count is unknown; the max keeps at least one
  // hashing thread.
  Accounts(Console& c, std::shared_ptr<Mailer> m)
      : console(c), mailer(std::move(m)), mailing(kMailThreads, 0),
        hashing(std::max(1u, std::thread::hardware_concurrency()), kHashNice) {}

  server::Server& server() { return console.server(); }
  store::Store& store() { return console.store(); }

  Console& console;
  std::shared_ptr<Mailer> mailer;
  server::SlowWork mailing;
  // After `mailing`, so that it is joined first: a sign-up's hashing job hands on to mailing.
  server::SlowWork hashing;
};

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
  // above 0x7F can have as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trimmed(const std::string& text) { return std::string(trimSpace(text)); }

// A posted field, else the query's (GET forms prefill from the address bar).
std::string formValue(const http::Request& request, const Form& form, std::string_view name) {
  // Presence decides, not content: a field posted empty stays empty and does not fall back to the
  // query.
  if (form.has(name)) return form.get(name);
  return request.queryValue(name).value_or("");
}

// The page of a sign-in form: "Next" under the redirect rule, "Email" trimmed, and both
// query-escaped for the links that carry them on.
Page formPage(const http::Request& request, std::string title) {
  Form form(request);
  // Filtered here as well as in the post handlers, so the page's links and hidden fields carry
  // only a target that signInNext let through.
  std::string next = signInNext(formValue(request, form, "next"));
  std::string email = trimmed(formValue(request, form, "email"));
  Page page;
  page.Title = std::move(title);
  // The Q forms are for URLs, where HTML escaping is not enough: a bare "+" in an address would be
  // read as a space, and "&" would end the parameter.
  page.Data = {{"Next", next}, {"Email", email}, {"NextQ", queryEscape(next)}, {"EmailQ", queryEscape(email)}};
  return page;
}

// Throws, so call it inside orDraw or a try. The handlers call it before queueing a hashing job,
// so a mismatch takes no pool thread.
void requireSame(const Form& form) {
  if (form.get("password") != form.get("confirm")) throw Fail(400, "mismatch", "the two passwords differ");
}

// A new web session for the person, its cookie set on a redirect to next. The session the
// browser held before ends, so that no earlier cookie outlives a sign-in.
http::Response signIn(Accounts& a, const http::Request& request, int64_t user_id, const std::string& next) {
  try {
    // The old session ends before the new one is made; if ending it throws, no new session is
    // created and the browser gets the failure answer.
    std::string earlier = cookieValue(request, kSessionCookie);
    if (!earlier.empty()) store::EndWebSession(a.store(), earlier);
    auto session = store::CreateWebSession(a.store(), user_id);
    http::Response r = redirect(next);
    r.add("Set-Cookie", sessionCookie(session.ID, secureRequest(a.server(), request)));
    return r;
  } catch (const std::exception& e) {
    // Caught here rather than in the caller's orDraw: the password or code was already accepted,
    // so showing the form again with an error would mislead.
    return a.console.fail(request, e);
  }
}

// Sends through the mailer; a failure is logged and becomes 502 "mail_failed".
void mail(Accounts& a, const std::string& to, const std::string& subject, const std::string& body) {
  try {
    a.mailer->Send(to, subject, body);
  } catch (const std::exception& e) {
    // The mailer's own message goes to the log only; the person sees the fixed text thrown below,
    // drawn by orDraw.
    Log("mail to {} failed: {}", to, e.what());
    throw Fail(502, "mail_failed", "we could not send the email; try again later");
  }
}

void sendConfirmation(Accounts& a, const std::string& to, const std::string& code) {
  mail(a, to, "Confirm your vorla account: " + code,
       fmt::format("Your vorla confirmation code is {}\n\nType it on the page where you signed up. It expires in 15 "
                   "minutes.\n\nIf you did not sign up, ignore this email: nobody can use your address without "
                   "this code.\n",
                   code));
}

// Where a sign-up goes on: the page that takes the mailed confirmation code.
http::Response toConfirmation(const std::string& address, const std::string& next) {
  // Lowercases the address for the query; GET /signup/verify reads both values back through
  // formPage to fill its form.
  return redirect("/signup/verify?email=" + queryEscape(lower(address)) + "&next=" + queryEscape(next));
}

// Runs the handler; a failure draws the form's page again with its message, status 200.
http::Response orDraw(Accounts& a, const http::Request& request, const std::string& name, const Page& failed,
                      const Job& run, const std::function<void(const Error&, Page&)>& adjust = nullptr) {
  // Handlers that offload use this twice: the outer call catches what is thrown before the job is
  // queued, such as a limiter refusal, and the one inside the job catches what the job itself
  // throws.
  try {
    return run();
  } catch (const std::exception& e) {
    // A copy, since failed is const and may be drawn from again by another call.
    Page page = failed;
    page.Error = Console::userMessage(e);
    // Only an Error has a code for adjust to look at; other exceptions just set the page's
    // message.
    if (adjust)
      if (auto* err = dynamic_cast<const Error*>(&e)) adjust(*err, page);
    return a.console.render(request, name, std::move(page));
  }
}

// A failure to list the rooms is logged and the page shows none, with RoomCount "0". The
// HasPassword lookup is outside the try, so its failure reaches the caller.
Page accountPage(Accounts& a, const WebUser& user) {
  nlohmann::json rooms = nlohmann::json::array();
  try {
    rooms = server::listJSON(store::RoomsOf(a.store(), user.ID));
  } catch (const std::exception& e) {
    Log("account rooms: {}", e.what());
  }
  Page page;
  page.Title = "Account";
  page.User = user;
  page.Data = {{"Rooms", rooms},
               {"RoomCount", std::to_string(rooms.size())},
               {"HasPassword", store::HasPassword(a.store(), user.ID)}};
  return page;
}

// Three ways in: a password, a mailed code and a mailed link. The code and the link are issued
// together by one startCode call, and all three finish in signIn.
void installSignInForms(Console& console, const std::shared_ptr<Accounts>& shared) {
  Accounts& a = *shared;
  // The lambda's a names *shared, not a local object, so the handler stays valid after this
  // function returns for as long as some route holds the shared pointer.
  auto getForm = [&a](std::string name, std::string title) -> PageHandler {
    return [&a, name, title](http::Request& request) { return a.console.render(request, name, formPage(request, title)); };
  };

  console.Handle("GET /login", [&a](http::Request& request) {
    // Someone already signed in skips the form and goes straight to the target.
    if (a.console.currentUser(request)) return redirect(signInNext(request.queryValue("next").value_or("")));
    return a.console.render(request, "login", formPage(request, "Sign in"));
  });

  console.Handle("POST /login", [&a, shared](http::Request& request) {
    Page failed = formPage(request, "Sign in");
    // Given to both orDraw calls so the flag is set wherever the error is caught: "unconfirmed"
    // gives true, "rate_limited" gives false.
    auto markUnconfirmed = [](const Error& e, Page& page) { page.Data["Unconfirmed"] = e.code() == "unconfirmed"; };
    Form form(request);
    // Lowercased and trimmed before it becomes a limiter key, so different spellings of one
    // address share a bucket.
    std::string address = lower(trimSpace(form.get("email")));
    std::string password = form.get("password");
    std::string next = signInNext(form.get("next"));
    return orDraw(a, request, "login", failed, [&]() -> http::Response {
      // Charged before Offload, so a refused attempt never takes a hashing thread.
      allowAttempt(a.server(), "password", address, request);
      // The job copies the request, page and fields it needs, so it depends on nothing in the
      // handler's stack frame. The inner lambda's [&] then refers to the job's own copies. The
      // other offloading routes follow the same pattern.
      return a.hashing.Offload([&a, request, failed, address, password, next, markUnconfirmed] {
        return orDraw(a, request, "login", failed, [&] {
          store::User user = store::PasswordLogin(a.store(), address, password);
          return signIn(a, request, user.ID, next);
        }, markUnconfirmed);
      });
    }, markUnconfirmed);
  });

  console.Handle("GET /login/email", getForm("login_email", "Sign in with an email code"));
  console.Handle("POST /login/email", [&a, shared](http::Request& request) {
    Page failed = formPage(request, "Sign in with an email code");
    Form form(request);
    std::string next = signInNext(form.get("next"));
    return orDraw(a, request, "login_email", failed, [&]() -> http::Response {
      // Inside orDraw and ahead of the limiter: if it throws, the form is redrawn and nothing is
      // taken from the IP's bucket.
      std::string address = store::NormalizeEmail(form.get("email"));
      allowCodeRequest(a.server(), request);
      std::string ip = server::clientIP(request);
      return a.mailing.Offload([&a, request, failed, address, ip, next] {
        return orDraw(a, request, "login_email", failed, [&] {
          // Runs on the mailing pool with the send, so one job issues the code and mails it.
          auto issued = store::startCode(a.store(), address, ip, store::kLoginCode);
          // The link starts from the configured BaseURL, not from anything in the request, and
          // next is escaped so that it stays a single parameter.
          mail(a, address, "vorla sign-in code " + issued.Code,
               fmt::format("Your vorla sign-in code is {}\n\nOr open this link to sign in:\n{}/login/link?t={}&next={}\n\n"
                           "Both expire in 15 minutes. If you did not ask for this, ignore this email.\n",
                           issued.Code, a.server().config().BaseURL, issued.Link, queryEscape(next)));
          return redirect("/login/code?email=" + queryEscape(address) + "&next=" + queryEscape(next));
        });
      });
    });
  });

  console.Handle("GET /login/code", getForm("login_code", "Check your email"));
  console.Handle("POST /login/code", [&a](http::Request& request) {
    Form form(request);
    return orDraw(a, request, "login_code", formPage(request, "Check your email"), [&] {
      std::string next = signInNext(form.get("next"));
      // Each try is charged before the code is checked, right or wrong, which bounds how many
      // codes can be guessed for one address.
      allowAttempt(a.server(), "code", lower(trimSpace(form.get("email"))), request);
      // The kind must match the one given to startCode; sign-up confirmation uses kVerifyCode
      // instead.
      store::User user = store::VerifyCodeFor(a.store(), form.get("email"), form.get("code"), store::kLoginCode);
      return signIn(a, request, user.ID, next);
    });
  });

  // The mailed link only shows a button: fetching it (a mail scanner, say) uses nothing.
  console.Handle("GET /login/link", [&a](http::Request& request) {
    Page page;
    page.Title = "Sign in";
    // The token is only passed through to the page; POST /login/link is where it is checked. Next
    // goes through signInNext because it comes straight from the URL.
    page.Data = {{"Token", request.queryValue("t").value_or("")},
                 {"Next", signInNext(request.queryValue("next").value_or(""))}};
    return a.console.render(request, "login_link", std::move(page));
  });
  console.Handle("POST /login/link", [&a](http::Request& request) {
    Form form(request);
    // A link that fails draws the ordinary login page, not the button again, and that page starts
    // from the default target. The posted next is used only on success.
    Page failed;
    failed.Title = "Sign in";
    failed.Data = {{"Next", kDefaultNext}, {"NextQ", queryEscape(kDefaultNext)}};
    return orDraw(a, request, "login", failed, [&] {
      store::User user = store::VerifyLink(a.store(), form.get("t"));
      return signIn(a, request, user.ID, signInNext(form.get("next")));
    });
  });
}

// Sign-up crosses both pools: a hashing job creates the account and gets the code, then a mailing
// job sends it. The browser gets a session only once POST /signup/verify accepts that code.
void installSignUpForms(Console& console, const std::shared_ptr<Accounts>& shared) {
  Accounts& a = *shared;
  console.Handle("GET /signup", [&a](http::Request& request) {
    return a.console.render(request, "signup", formPage(request, "Create an account"));
  });
  console.Handle("POST /signup", [&a, shared](http::Request& request) {
    Page failed = formPage(request, "Create an account");
    Form form(request);
    // Trimmed but not lowercased: the store and the mailer get it as typed, and toConfirmation
    // lowercases it for the query.
    std::string address = trimmed(form.get("email"));
    std::string password = form.get("password");
    std::string next = signInNext(form.get("next"));
    return orDraw(a, request, "signup", failed, [&]() -> http::Response {
      // With an empty address only the IP's bucket is charged. It comes before the password
      // comparison, so a mismatch costs an attempt too.
      allowAttempt(a.server(), "signup", "", request);
      requireSame(form);
      std::string ip = server::clientIP(request);
      return a.hashing.Offload([&a, request, failed, address, password, next, ip] {
        return orDraw(a, request, "signup", failed, [&]() -> http::Response {
          std::string code = store::SignUp(a.store(), address, password, ip).Code;
          // Handing over to the mailing pool frees the hashing thread while the mail API is slow.
          // This job needs its own orDraw, since the ones around it do not cover what it throws
          // later.
          return a.mailing.Offload([&a, request, failed, address, code, next] {
            return orDraw(a, request, "signup", failed, [&] {
              sendConfirmation(a, address, code);
              return toConfirmation(address, next);
            });
          });
        });
      });
    });
  });

  console.Handle("GET /signup/verify", [&a](http::Request& request) {
    return a.console.render(request, "verify", formPage(request, "Confirm your email"));
  });
  console.Handle("POST /signup/verify", [&a](http::Request& request) {
    Form form(request);
    return orDraw(a, request, "verify", formPage(request, "Confirm your email"), [&] {
      std::string address = trimmed(form.get("email"));
      // The limiter key is lowercased so that changing the case of the address does not open a
      // fresh bucket.
      allowAttempt(a.server(), "verify", lower(address), request);
      store::User user = store::VerifyCodeFor(a.store(), address, form.get("code"), store::kVerifyCode);
      // Confirming the address also signs the person in, with no second password entry.
      return signIn(a, request, user.ID, signInNext(form.get("next")));
    });
  });

  console.Handle("POST /signup/resend", [&a, shared](http::Request& request) {
    // Failures draw the login page, with the posted address and next filled in by formPage.
    Page failed = formPage(request, "Sign in");
    Form form(request);
    std::string address = trimmed(form.get("email"));
    std::string next = signInNext(form.get("next"));
    std::string ip = server::clientIP(request);
    return a.mailing.Offload([&a, request, failed, address, next, ip] {
      return orDraw(a, request, "login", failed, [&] {
        // The whole exchange with the store and the mailer runs in the job; on success the browser
        // returns to the page that takes the new code.
        auto issued = store::ResendConfirmation(a.store(), address, ip);
        sendConfirmation(a, address, issued.Code);
        return toConfirmation(address, next);
      });
    });
  });
}

void installResetForms(Console& console, const std::shared_ptr<Accounts>& shared) {
  Accounts& a = *shared;
  console.Handle("GET /forgot", [&a](http::Request& request) {
    return a.console.render(request, "forgot", formPage(request, "Reset your password"));
  });
  console.Handle("POST /forgot", [&a, shared](http::Request& request) {
    Page failed = formPage(request, "Reset your password");
    Form form(request);
    std::string address = trimmed(form.get("email"));
    return orDraw(a, request, "forgot", failed, [&]() -> http::Response {
      // Uses the kind "reset", while entering the code uses "reset-code", so asking for codes and
      // trying them are limited separately.
      allowAttempt(a.server(), "reset", "", request);
      std::string ip = server::clientIP(request);
      return a.mailing.Offload([&a, request, failed, address, ip] {
        return orDraw(a, request, "forgot", failed, [&] {
          std::string code = store::StartReset(a.store(), address, ip);
          // An empty code means there is nothing to mail; the redirect below is the same either
          // way.
          if (!code.empty())
            mail(a, store::NormalizeEmail(address), "Reset your vorla password: " + code,
                 fmt::format("Your vorla password reset code is {}\n\nType it on the reset page with your new "
                             "password. It expires in 15 minutes.\n\nIf you did not ask for this, ignore this "
                             "email: your password stays as it is.\n",
                             code));
          // The same answer whether or not the address has an account.
          return redirect("/reset?email=" + queryEscape(lower(address)));
        });
      });
    });
  });

  console.Handle("GET /reset", [&a](http::Request& request) {
    return a.console.render(request, "reset", formPage(request, "Choose a new password"));
  });
  console.Handle("POST /reset", [&a, shared](http::Request& request) {
    Page failed = formPage(request, "Choose a new password");
    Form form(request);
    std::string address = trimmed(form.get("email"));
    std::string code = form.get("code");
    std::string password = form.get("password");
    return orDraw(a, request, "reset", failed, [&]() -> http::Response {
      // Charged first, so a mismatched confirmation also counts as an attempt, but it is refused
      // before any hashing is queued.
      allowAttempt(a.server(), "reset-code", lower(address), request);
      requireSame(form);
      return a.hashing.Offload([&a, request, failed, address, code, password] {
        return orDraw(a, request, "reset", failed, [&] {
          store::User user = store::ResetPassword(a.store(), address, code, password);
          // Signing in here also ends the session this browser held before. The target is fixed,
          // since this handler reads no posted next.
          return signIn(a, request, user.ID, kDefaultNext);
        });
      });
    });
  });

  // Without a valid token the browser's cookie is still cleared; the session row then
  // lives on until it expires.
  console.Handle("POST /logout", [&a](http::Request& request) {
    auto user = a.console.currentUser(request);
    // The user test must come first, since the token check dereferences it. The stored session
    // ends only for a post that carries a valid token.
    if (user && Console::validCSRF(Form(request), *user)) {
      try {
        store::EndWebSession(a.store(), cookieValue(request, kSessionCookie));
      } catch (const std::exception& e) {
        // A store failure is only logged, so the cookie below is cleared in any case.
        Log("sign-out: {}", e.what());
      }
    }
    http::Response r = redirect("/");
    r.add("Set-Cookie", clearingCookie(secureRequest(a.server(), request)));
    return r;
  });
}

// These routes use HandleSignedIn, which passes each handler the WebUser, so they do not look up
// the session themselves.
void installAccount(Console& console, const std::shared_ptr<Accounts>& shared) {
  Accounts& a = *shared;
  console.HandleSignedIn("GET /account", [&a](http::Request& request, const WebUser& user) {
    return a.console.render(request, "account", accountPage(a, user));
  });

  console.HandleSignedIn("POST /account/signout-all", [&a](http::Request& request, const WebUser& user) {
    // The order matters: this ends the current browser's session too, and the one created next
    // keeps it signed in. Created first, the new session would be ended with the others.
    store::EndAllWebSessions(a.store(), user.ID);
    auto session = store::CreateWebSession(a.store(), user.ID);
    http::Response r = redirect("/account?done=signedout");
    r.add("Set-Cookie", sessionCookie(session.ID, secureRequest(a.server(), request)));
    return r;
  });

  console.HandleSignedIn("POST /account/password", [&a, shared](http::Request& request, const WebUser& user) {
    Form form(request);
    std::string current = form.get("current");
    std::string password = form.get("password");
    // Builds the account page only when something fails, because accountPage reads the store;
    // orDraw would need it built beforehand. It holds copies of the user and request, so the
    // hashing job can carry it along.
    auto failed = [&a, user, request](const std::exception& e) {
      Page page = accountPage(a, user);
      page.Error = Console::userMessage(e);
      return a.console.render(request, "account", std::move(page));
    };
    // Covers only the checks made before queueing; the job has its own try for what ChangePassword
    // throws.
    try {
      // The address comes from the signed-in user, not from the form, so the bucket is tied to the
      // account being changed.
      allowAttempt(a.server(), "change", user.Email, request);
      requireSame(form);
    } catch (const std::exception& e) {
      return failed(e);
    }
    return a.hashing.Offload([&a, user, current, password, failed] {
      try {
        store::ChangePassword(a.store(), user.ID, user.Email, current, password);
        return redirect("/account?done=password");
      } catch (const std::exception& e) {
        return failed(e);
      }
    });
  });

  console.HandleSignedIn("POST /account/delete", [&a](http::Request& request, const WebUser& user) {
    Form form(request);
    // Only the typed side is lowercased and trimmed, so the match relies on user.Email being held
    // in lowercase. A mismatch redraws the page and deletes nothing.
    if (lower(trimSpace(form.get("confirm"))) != user.Email) {
      Page page = accountPage(a, user);
      page.Error = "Type your email address to confirm.";
      return a.console.render(request, "account", std::move(page));
    }
    // If this throws, the lines below do not run, so the browser keeps its cookie. On success it
    // goes to "/", since /account needs a signed-in user.
    store::DeleteAccount(a.store(), user.ID);
    http::Response r = redirect("/");
    r.add("Set-Cookie", clearingCookie(secureRequest(a.server(), request)));
    return r;
  });
}

}  // namespace

// The mailer must not be null, as mail() calls it without a test; InstallWeb falls back to
// MailerFromEnv when the configuration has none.
void InstallSignIn(Console& console, std::shared_ptr<Mailer> mailer) {
  // Owned by the routes that hand work to its pools (a capture each); the jobs only borrow
  // it, since its pools finish them before it goes.
  auto accounts = std::make_shared<Accounts>(console, std::move(mailer));
  installSignInForms(console, accounts);
  installSignUpForms(console, accounts);
  installResetForms(console, accounts);
  installAccount(console, accounts);
}

}  // namespace kiv::web
