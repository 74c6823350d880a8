// Console form bodies (application/x-www-form-urlencoded).
//
// Input: the body.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/input.hpp"
#include "server/web/web.hpp"

// Parses the input as a form, then splits a body free of escapes a second time by hand and
// compares each field with the form's answer. Other bodies only go through parsing and two
// lookups.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kiv::fuzz::check;
  std::string body(reinterpret_cast<const char*>(data), size);
  kiv::web::Form form(body);
  form.get("email");
  form.has("csrf");
  // A body without escapes reads as its own "&"-separated pairs, the first of a name winning.
  if (body.empty() || body.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789=&._~-") !=
                          std::string::npos)
    return 0;
  std::vector<std::string> seen;
  size_t start = 0;
  // The bound includes size() so that a trailing "&" still yields its empty pair: for "a=1&",
  // start becomes 4, equal to the size, and the name is "".
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    size_t eq = pair.find('=');
    std::string name = pair.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    check(form.has(name), "every field of a plain body is there");
    if (std::find(seen.begin(), seen.end(), name) == seen.end())
      check(form.get(name) == value, "a plain field reads as written");
    seen.push_back(name);
    start = end + 1;
  }
  return 0;
}
