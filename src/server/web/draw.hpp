#pragma once
// How account handlers draw their pages: a template with its title, error banner and data.
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/http.hpp"
#include "server/server.hpp"
#include "server/web/session.hpp"

namespace kiv::web {

struct View {
  std::string page;   // template name, such as "login"
  std::string title;  // the document title
  std::string error;  // the error banner; "" for none
  nlohmann::json data = nlohmann::json::object();
};

// The page, status 200; the person is found from the session cookie unless given.
http::Response draw(server::Server& server, const http::Request& request, const View& view,
                    const std::optional<WebUser>& user = std::nullopt);
// The error page with the failure's status (500 for anything but a kiv::Error).
http::Response failPage(server::Server& server, const http::Request& request, const std::exception& error);

// The text a page shows for a failure: a kiv::Error's message; anything else is logged as
// "internal error" and shown as "Something went wrong on our side.".
std::string userMessage(const std::exception& error);

}  // namespace kiv::web
