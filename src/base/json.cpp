#include "base/json.hpp"

#include <string>

namespace kiv {
namespace {

using Json = nlohmann::json;

// Builds the value like the library's own DOM builder, but counts open arrays and objects and
// stops the parse the moment one more would exceed the limit.
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(Json& root, int max_depth) : dom_(root, true), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) {
    enter();
    return dom_.start_object(n);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    enter();
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw JSONError(jsonComplaint(e));
  }

 private:
  void enter() {
    if (++depth_ > max_depth_) throw JSONError("nested deeper than " + std::to_string(max_depth_) + " levels");
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int max_depth_;
  int depth_ = 0;
};

}  // namespace

Json parseJSON(std::string_view text, int max_depth, bool whole) {
  Json value;
  DepthLimitedBuilder builder(value, max_depth);
  try {
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, whole);
  } catch (const Json::exception& e) {
    throw JSONError(jsonComplaint(e));
  }
  return value;
}

std::string jsonComplaint(const std::exception& error) {
  std::string text = error.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    if (size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  // The text last read may be a secret (a token in a file or a body): never repeat it.
  if (size_t last = text.find("; last read:"); last != std::string::npos) text.erase(last);
  return text;
}

}  // namespace kiv
