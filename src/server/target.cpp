/*
 * Parses the target with Boost.URL and copies its decoded parts into the request, cutting the path
 * at slashes while it is still encoded.
 */
#include "server/target.hpp"

#include <stdexcept>

#include <boost/url.hpp>

namespace kiv::http {

namespace urls = boost::urls;

bool decodeTarget(std::string_view target, Request& request) {
  auto parsed = urls::parse_origin_form(target);
  if (!parsed) return false;
  try {
    request.path = parsed->path();
    std::string_view encoded = parsed->encoded_path();
    // Without this, "/a/b" would begin with an empty segment. "/" still yields one empty segment,
    // and "/a/" yields "a" and an empty one.
    if (!encoded.empty() && encoded.front() == '/') encoded.remove_prefix(1);
    size_t start = 0;
    while (true) {
      size_t end = encoded.find('/', start);
      std::string_view piece = encoded.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      request.segments.push_back(urls::pct_string_view(piece).decode());
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    for (auto param : parsed->params()) request.query.emplace_back(param.key, param.has_value ? param.value : "");
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace kiv::http
