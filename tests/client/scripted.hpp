/*
 * Lets a test script the server's replies in advance and then look at what the client sent.
 * serve() stores the route table, starts the server and points the client at it; requests() and
 * bodyOf() read that server's record, so serve() must come first.
 */
#pragma once
// The client run in-process against a scripted server that answers by "METHOD /path".
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_env.hpp"
#include "fake_server.hpp"

namespace kiv::client {

using kiv::testing::ClientEnv;
using kiv::testing::FakeServer;
using kiv::testing::Recorded;
using kiv::testing::Reply;
using Routes = std::map<std::string, std::function<Reply(const Recorded&)>>;

inline std::string path(const Recorded& r) { return r.target.substr(0, r.target.find('?')); }

// Routes by "METHOD /path" (query left out); anything else is a JSON 404.
class Commands : public ClientEnv {
 protected:
  void serve(Routes routes) {
    routes_ = std::move(routes);
    server_ = std::make_unique<FakeServer>([this](const Recorded& r) {
      auto it = routes_.find(r.method + " " + path(r));
      if (it == routes_.end()) return Reply{404, R"({"error":"not_found","message":"no route"})"};
      return it->second(r);
    });
    useServer(server_->url());
  }
  // The body is captured by value, so the route can answer any number of requests with it.
  static std::function<Reply(const Recorded&)> json(nlohmann::json body, int status = 200) {
    return [body, status](const Recorded&) { return Reply{status, body.dump()}; };
  }
  std::vector<Recorded> requests() const { return server_->requests(); }
  // Returns the first matching request's body, or JSON null if there is none.
  nlohmann::json bodyOf(const std::string& method, const std::string& p) const {
    for (const auto& r : server_->requests()) {
      if (r.method == method && path(r) == p) return nlohmann::json::parse(r.body);
    }
    return nullptr;
  }

  Routes routes_;
  // Declared after routes_ and so destroyed first, because its handler reads routes_.
  std::unique_ptr<FakeServer> server_;
};

}  // namespace kiv::client
