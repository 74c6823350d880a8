#pragma once
// The one JSON parser for text from outside (request bodies, a server's replies, files):
// it refuses deep nesting while parsing, so no deep tree is ever built and nothing that later
// walks a value recursively (copy, destroy, dump, merge-patch) can run out of stack.
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv {

// Arrays and objects nested inside one another, counting the outermost one.
inline constexpr int kMaxJSONDepth = 64;

// Thrown when a text is no JSON; what() is one sentence without the library's prefix
// ("syntax error while parsing value - unexpected end of input ...", "nested deeper than 64
// levels").
class JSONError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one JSON value. `whole`: the text must hold that value only (white space aside);
// otherwise what follows the first value is not read. Throws JSONError.
nlohmann::json parseJSON(std::string_view text, int max_depth = kMaxJSONDepth, bool whole = true);

// The complaint of a JSON failure (JSONError or the library's own exceptions) without the
// library's "[json.exception...]" prefix.
std::string jsonComplaint(const std::exception& error);

}  // namespace kiv
