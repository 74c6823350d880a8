/*
 * Looks up and edits the parts of HTTP requests and responses. Header names are compared without
 * regard to case, while query and param names must match exactly. Headers are kept as a list, so a
 * name may occur more than once, and a lookup returns the first match.
 */
#include "server/http.hpp"

#include <algorithm>
#include <cctype>

namespace kiv::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The size check must come first: std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.name, name)) return h.value;
  // An absent header and an empty one look the same here; hasHeader tells them apart.
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return equalsIgnoreCase(h.name, name); });
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

const std::string& Request::param(const std::string& name) const {
  // Static, so the reference returned for a missing name outlives the call.
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

void Response::set(std::string_view name, std::string value) {
  auto same = [&](const Header& h) { return equalsIgnoreCase(h.name, name); };
  auto first = std::find_if(headers.begin(), headers.end(), same);
  if (first == headers.end()) {
    headers.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  // Later duplicates go, and the first keeps its place: X, Y, x becomes X, Y.
  headers.erase(std::remove_if(first + 1, headers.end(), same), headers.end());
}

void Response::add(std::string_view name, std::string value) { headers.push_back({std::string(name), std::move(value)}); }

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.name, name)) return h.value;
  return {};
}

Response Text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.set("Content-Type", std::move(content_type));
  return r;
}

}  // namespace kiv::http
