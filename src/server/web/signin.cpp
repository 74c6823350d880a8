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
#include "server/web/draw.hpp"
#include "server/web/session.hpp"
#include "store/accounts.hpp"
#include "store/error.hpp"
#include "store/rooms.hpp"

namespace kiv::web {

using server::clientIP;
using server::Handler;
using server::Limiter;
using server::RouteOptions;
using server::Server;
using server::SlowWork;

namespace {

// Mail waits on a remote API, so its pool may hold more jobs at once than there are cores.
constexpr size_t kMailThreads = 8;
// Below the handler pool, so that a storm of password checks leaves the API its share.
constexpr int kHashNice = 10;

using Job = std::function<http::Response()>;

struct Handlers {
  Handlers(Server& s, std::shared_ptr<Mailer> m)
      : server(s), mailer(std::move(m)), hashing(std::max(1u, std::thread::hardware_concurrency()), kHashNice),
        mailing(kMailThreads, 0) {}

  Server& server;
  std::shared_ptr<Mailer> mailer;
  SlowWork hashing;
  SlowWork mailing;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trimmed(const std::string& text) { return std::string(trimSpace(text)); }

// A posted field, falling back to the query (GET forms prefill from the address bar).
std::string formValue(const http::Request& request, const Form& form, std::string_view name) {
  if (form.has(name)) return form.value(name);
  return request.queryValue(name).value_or("");
}

// The data every sign-in page starts from: "Next" under the redirect rule and "Email" trimmed.
nlohmann::json formData(const http::Request& request, nlohmann::json extra = nlohmann::json::object()) {
  Form form(request.body);
  std::string next = safeNext(formValue(request, form, "next"));
  std::string email = trimmed(formValue(request, form, "email"));
  // The query-escaped forms, for links that carry them on.
  nlohmann::json data = {{"Next", next}, {"Email", email}, {"NextQ", queryEscape(next)}, {"EmailQ", queryEscape(email)}};
  for (auto& [k, v] : extra.items()) data[k] = v;
  return data;
}

void requireSame(const Form& form) {
  if (form.value("password") != form.value("confirm")) throw Fail(400, "mismatch", "the two passwords differ");
}

// A new web session for the person, its cookie set on a redirect to next. Ends the session the
// browser held before, so that no earlier cookie outlives a sign-in.
http::Response signIn(Server& server, const http::Request& request, int64_t user_id, const std::string& next) {
  try {
    std::string earlier = cookieValue(request, kSessionCookie);
    if (!earlier.empty()) store::EndWebSession(server.store(), earlier);
    auto session = store::CreateWebSession(server.store(), user_id);
    http::Response r = redirect(next);
    r.add("Set-Cookie", sessionCookie(session.ID, secureRequest(server, request)));
    return r;
  } catch (const std::exception& e) {
    return failPage(server, request, e);
  }
}

// Sends through the mailer; a failure is logged and becomes 502 "mail_failed".
void mail(Handlers& h, const std::string& to, const std::string& subject, const std::string& body) {
  try {
    h.mailer->Send(to, subject, body);
  } catch (const std::exception& e) {
    Log("mail to {} failed: {}", to, e.what());
    throw Fail(502, "mail_failed", "we could not send the email; try again later");
  }
}

void sendConfirmation(Handlers& h, const std::string& to, const std::string& code) {
  mail(h, to, "Confirm your vorla account: " + code,
       fmt::format("Your vorla confirmation code is {}\n\nType it on the page where you signed up. It expires in 15 "
                   "minutes.\n\nIf you did not sign up, ignore this email: nobody can use your address without "
                   "this code.\n",
                   code));
}

// Runs the handler; a refusal it throws draws the page with its message (status 200).
http::Response orDraw(Server& server, const http::Request& request, const View& failed, const Job& run,
                      const std::function<void(const Error&, View&)>& adjust = nullptr) {
  try {
    return run();
  } catch (const std::exception& e) {
    View view = failed;
    view.error = userMessage(e);
    if (adjust)
      if (auto* err = dynamic_cast<const Error*>(&e)) adjust(*err, view);
    return draw(server, request, view);
  }
}

View formView(const http::Request& request, std::string page, std::string title) {
  return View{std::move(page), std::move(title), "", formData(request)};
}

nlohmann::json accountData(Server& server, const WebUser& user) {
  nlohmann::json rooms = nlohmann::json::array();
  try {
    rooms = server::listJSON(store::RoomsOf(server.store(), user.ID));
  } catch (const std::exception& e) {
    Log("account rooms: {}", e.what());
  }
  return {{"Rooms", rooms}, {"RoomCount", rooms.size()}, {"HasPassword", store::HasPassword(server.store(), user.ID)}};
}

View accountView(Server& server, const WebUser& user) {
  return View{"account", "Account", "", accountData(server, user)};
}

using SignedHandler = std::function<http::Response(http::Request&, const WebUser&)>;

// The wrapper of every signed-in route: signed-out browsers go to the sign-in page and come
// back; a POST needs the session's CSRF token.
Handler signedIn(Server& server, SignedHandler handler) {
  return [&server, handler = std::move(handler)](http::Request& request) {
    auto user = currentUser(server, request);
    if (!user) return redirect("/login?next=" + queryEscape(request.target));
    if (request.method == "POST" && !validCSRF(request, *user))
      return failPage(server, request, Fail(403, "csrf", "this form expired; reload the page and try again"));
    return handler(request, *user);
  };
}

void route(Server& server, const std::string& pattern, Handler handler) {
  RouteOptions options;
  options.body_limit = kFormBodyLimit;
  options.refuse_body = [](http::Request&) {
    return http::Text(413, "the form is too large\n");
  };
  server.router().Handle(pattern, std::move(handler), options);
}

void installSignInForms(Server& server, const std::shared_ptr<Handlers>& h) {
  auto getForm = [&server](std::string page, std::string title) -> Handler {
    return [&server, page, title](http::Request& request) { return draw(server, request, formView(request, page, title)); };
  };

  route(server, "GET /login", [&server](http::Request& request) {
    if (currentUser(server, request)) return redirect(safeNext(request.queryValue("next").value_or("")));
    return draw(server, request, formView(request, "login", "Sign in"));
  });

  route(server, "POST /login", [&server, h, hp = h.get()](http::Request& request) {
    View failed = formView(request, "login", "Sign in");
    auto markUnconfirmed = [](const Error& e, View& view) { view.data["Unconfirmed"] = e.code() == "unconfirmed"; };
    Form form(request.body);
    std::string address = lower(trimSpace(form.value("email")));
    std::string password = form.value("password");
    std::string next = safeNext(form.value("next"));
    return orDraw(server, request, failed, [&]() -> http::Response {
      allowAttempt(server, "password", address, request);
      return hp->hashing.Offload([&server, request, failed, address, password, next, markUnconfirmed] {
        return orDraw(server, request, failed, [&] {
          store::User user = store::PasswordLogin(server.store(), address, password);
          return signIn(server, request, user.ID, next);
        }, markUnconfirmed);
      });
    }, markUnconfirmed);
  });

  route(server, "GET /login/email", getForm("login_email", "Sign in with an email code"));
  route(server, "POST /login/email", [&server, h, hp = h.get()](http::Request& request) {
    View failed = formView(request, "login_email", "Sign in with an email code");
    Form form(request.body);
    std::string next = safeNext(form.value("next"));
    return orDraw(server, request, failed, [&]() -> http::Response {
      std::string address = store::NormalizeEmail(form.value("email"));
      allowCodeRequest(server, request);
      std::string ip = clientIP(request);
      return hp->mailing.Offload([&server, hp, request, failed, address, ip, next] {
        return orDraw(server, request, failed, [&] {
          auto issued = store::startCode(server.store(), address, ip, store::kLoginCode);
          mail(*hp, address, "vorla sign-in code " + issued.Code,
               fmt::format("Your vorla sign-in code is {}\n\nOr open this link to sign in:\n{}/login/link?t={}&next={}\n\n"
                           "Both expire in 15 minutes. If you did not ask for this, ignore this email.\n",
                           issued.Code, server.config().BaseURL, issued.Link, queryEscape(next)));
          return redirect("/login/code?email=" + queryEscape(address) + "&next=" + queryEscape(next));
        });
      });
    });
  });

  route(server, "GET /login/code", getForm("login_code", "Check your email"));
  route(server, "POST /login/code", [&server](http::Request& request) {
    Form form(request.body);
    return orDraw(server, request, formView(request, "login_code", "Check your email"), [&] {
      std::string next = safeNext(form.value("next"));
      allowAttempt(server, "code", lower(trimSpace(form.value("email"))), request);
      store::User user = store::VerifyCodeFor(server.store(), form.value("email"), form.value("code"), store::kLoginCode);
      return signIn(server, request, user.ID, next);
    });
  });

  route(server, "GET /login/link", [&server](http::Request& request) {
    nlohmann::json data = {{"Token", request.queryValue("t").value_or("")},
                           {"Next", safeNext(request.queryValue("next").value_or(""))}};
    return draw(server, request, View{"login_link", "Sign in", "", data});
  });
  route(server, "POST /login/link", [&server](http::Request& request) {
    Form form(request.body);
    View failed{"login", "Sign in", "", {{"Next", kDefaultNext}, {"NextQ", queryEscape(kDefaultNext)}}};
    return orDraw(server, request, failed, [&] {
      store::User user = store::VerifyLink(server.store(), form.value("t"));
      return signIn(server, request, user.ID, safeNext(form.value("next")));
    });
  });
}

void installSignUpForms(Server& server, const std::shared_ptr<Handlers>& h) {
  route(server, "GET /signup", [&server](http::Request& request) {
    return draw(server, request, formView(request, "signup", "Create an account"));
  });
  route(server, "POST /signup", [&server, h, hp = h.get()](http::Request& request) {
    View failed = formView(request, "signup", "Create an account");
    Form form(request.body);
    std::string address = trimmed(form.value("email"));
    std::string password = form.value("password");
    std::string next = safeNext(form.value("next"));
    return orDraw(server, request, failed, [&]() -> http::Response {
      allowAttempt(server, "signup", "", request);
      requireSame(form);
      std::string ip = clientIP(request);
      return hp->hashing.Offload([&server, hp, request, failed, address, password, next, ip] {
        return orDraw(server, request, failed, [&]() -> http::Response {
          auto issued = store::SignUp(server.store(), address, password, ip);
          std::string code = issued.Code;
          return hp->mailing.Offload([&server, hp, request, failed, address, code, next] {
            return orDraw(server, request, failed, [&] {
              sendConfirmation(*hp, address, code);
              return redirect("/signup/verify?email=" + queryEscape(lower(address)) + "&next=" + queryEscape(next));
            });
          });
        });
      });
    });
  });

  route(server, "GET /signup/verify", [&server](http::Request& request) {
    return draw(server, request, formView(request, "verify", "Confirm your email"));
  });
  route(server, "POST /signup/verify", [&server](http::Request& request) {
    Form form(request.body);
    return orDraw(server, request, formView(request, "verify", "Confirm your email"), [&] {
      std::string address = trimmed(form.value("email"));
      allowAttempt(server, "verify", lower(address), request);
      store::User user = store::VerifyCodeFor(server.store(), address, form.value("code"), store::kVerifyCode);
      return signIn(server, request, user.ID, safeNext(form.value("next")));
    });
  });

  route(server, "POST /signup/resend", [&server, h, hp = h.get()](http::Request& request) {
    View failed = formView(request, "login", "Sign in");
    Form form(request.body);
    std::string address = trimmed(form.value("email"));
    std::string next = safeNext(form.value("next"));
    std::string ip = clientIP(request);
    return hp->mailing.Offload([&server, hp, request, failed, address, next, ip] {
      return orDraw(server, request, failed, [&] {
        auto issued = store::ResendConfirmation(server.store(), address, ip);
        sendConfirmation(*hp, address, issued.Code);
        return redirect("/signup/verify?email=" + queryEscape(lower(address)) + "&next=" + queryEscape(next));
      });
    });
  });
}

void installResetForms(Server& server, const std::shared_ptr<Handlers>& h) {
  route(server, "GET /forgot", [&server](http::Request& request) {
    return draw(server, request, formView(request, "forgot", "Reset your password"));
  });
  route(server, "POST /forgot", [&server, h, hp = h.get()](http::Request& request) {
    View failed = formView(request, "forgot", "Reset your password");
    Form form(request.body);
    std::string address = trimmed(form.value("email"));
    return orDraw(server, request, failed, [&]() -> http::Response {
      allowAttempt(server, "reset", "", request);
      std::string ip = clientIP(request);
      return hp->mailing.Offload([&server, hp, request, failed, address, ip] {
        return orDraw(server, request, failed, [&] {
          std::string code = store::StartReset(server.store(), address, ip);
          if (!code.empty())
            mail(*hp, store::NormalizeEmail(address), "Reset your vorla password: " + code,
                 fmt::format("Your vorla password reset code is {}\n\nType it on the reset page with your new "
                             "password. It expires in 15 minutes.\n\nIf you did not ask for this, ignore this "
                             "email: your password stays as it is.\n",
                             code));
          return redirect("/reset?email=" + queryEscape(lower(address)));
        });
      });
    });
  });

  route(server, "GET /reset", [&server](http::Request& request) {
    return draw(server, request, formView(request, "reset", "Choose a new password"));
  });
  route(server, "POST /reset", [&server, h, hp = h.get()](http::Request& request) {
    View failed = formView(request, "reset", "Choose a new password");
    Form form(request.body);
    std::string address = trimmed(form.value("email"));
    std::string code = form.value("code");
    std::string password = form.value("password");
    return orDraw(server, request, failed, [&]() -> http::Response {
      allowAttempt(server, "reset-code", lower(address), request);
      requireSame(form);
      return hp->hashing.Offload([&server, request, failed, address, code, password] {
        return orDraw(server, request, failed, [&] {
          store::User user = store::ResetPassword(server.store(), address, code, password);
          return signIn(server, request, user.ID, kDefaultNext);
        });
      });
    });
  });

  route(server, "POST /logout", [&server](http::Request& request) {
    auto user = currentUser(server, request);
    if (user && validCSRF(request, *user)) {
      try {
        store::EndWebSession(server.store(), cookieValue(request, kSessionCookie));
      } catch (const std::exception& e) {
        Log("sign-out: {}", e.what());
      }
    }
    http::Response r = redirect("/");
    r.add("Set-Cookie", clearingCookie(secureRequest(server, request)));
    return r;
  });
}

void installAccount(Server& server, const std::shared_ptr<Handlers>& h) {
  route(server, "GET /account", signedIn(server, [&server](http::Request& request, const WebUser& user) {
          return draw(server, request, accountView(server, user), user);
        }));

  route(server, "POST /account/signout-all", signedIn(server, [&server](http::Request& request, const WebUser& user) {
          try {
            store::EndAllWebSessions(server.store(), user.ID);
            auto session = store::CreateWebSession(server.store(), user.ID);
            http::Response r = redirect("/account?done=signedout");
            r.add("Set-Cookie", sessionCookie(session.ID, secureRequest(server, request)));
            return r;
          } catch (const std::exception& e) {
            return failPage(server, request, e);
          }
        }));

  route(server, "POST /account/password", signedIn(server, [&server, h, hp = h.get()](http::Request& request, const WebUser& user) {
          Form form(request.body);
          std::string current = form.value("current");
          std::string password = form.value("password");
          auto failed = [&server, user] { return accountView(server, user); };
          try {
            allowAttempt(server, "change", user.Email, request);
            requireSame(form);
          } catch (const std::exception& e) {
            View view = failed();
            view.error = userMessage(e);
            return draw(server, request, view, user);
          }
          return hp->hashing.Offload([&server, request, user, current, password, failed] {
            try {
              store::ChangePassword(server.store(), user.ID, user.Email, current, password);
              return redirect("/account?done=password");
            } catch (const std::exception& e) {
              View view = failed();
              view.error = userMessage(e);
              return draw(server, request, view, user);
            }
          });
        }));

  route(server, "POST /account/delete", signedIn(server, [&server](http::Request& request, const WebUser& user) {
          Form form(request.body);
          if (lower(trimSpace(form.value("confirm"))) != user.Email) {
            View view = accountView(server, user);
            view.error = "Type your email address to confirm.";
            return draw(server, request, view, user);
          }
          try {
            store::DeleteAccount(server.store(), user.ID);
          } catch (const std::exception& e) {
            return failPage(server, request, e);
          }
          http::Response r = redirect("/");
          r.add("Set-Cookie", clearingCookie(secureRequest(server, request)));
          return r;
        }));
}

}  // namespace

void InstallSignIn(Server& server, std::shared_ptr<Mailer> mailer) {
  // Owned by the routes that use it; its jobs only borrow it, since they end before it does.
  auto handlers = std::make_shared<Handlers>(server, std::move(mailer));
  installSignInForms(server, handlers);
  installSignUpForms(server, handlers);
  installResetForms(server, handlers);
  installAccount(server, handlers);
}

}  // namespace kiv::web
