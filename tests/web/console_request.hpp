#pragma once
// A request to a console route as the core hands it to the router: the path split into its
// segments, the query decoded (form rules, '+' as a blank), and the session cookie when given.
#include <string>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>

#include "server/http.hpp"
#include "server/web/web.hpp"

namespace kiv::web {

inline http::Request consoleRequest(const std::string& method, const std::string& target, std::string body = "",
                                    const std::string& session = "") {
  http::Request r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  for (size_t start = 1; start <= r.path.size();) {
    size_t end = r.path.find('/', start);
    r.segments.push_back(r.path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (q != std::string::npos) {
    for (auto p : boost::urls::params_view(std::string_view(target).substr(q + 1), boost::urls::encoding_opts(true)))
      r.query.emplace_back(p.key, p.value);
  }
  r.body = std::move(body);
  if (!session.empty()) r.headers.push_back({"Cookie", std::string(kSessionCookie) + "=" + session});
  r.peer = "127.0.0.1";
  return r;
}

}  // namespace kiv::web
