#pragma once
// JSON text written directly, byte for byte as toJSON encodes the same value, for the answers
// that agents poll: building a tree of nlohmann values only to dump it costs more than the
// rest of such a request. Stored texts that toJSON wrote (event payloads, recipient lists)
// are copied in unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::store {

// Whether decoding the text and encoding it again with toJSON gives the text itself: compact,
// object members in strictly ascending order, strings escaped as toJSON escapes them and of
// valid UTF-8, numbers as toJSON writes them, nested at most as deep as the parser allows.
// False says nothing about the text, only that it has to be decoded to be sure.
bool isCanonicalJSON(std::string_view text);

// The strings of a JSON array of strings in canonical form (["a","b"]) whose strings hold no
// escapes; nothing for any other text, which the caller decodes instead.
std::optional<std::vector<std::string>> plainStringList(std::string_view text);

class JsonText {
 public:
  // The caller writes an object's members in ascending key order, as toJSON does; a comma
  // goes before every value and key that is not first in its array or object.
  JsonText& open(char bracket);  // '{' or '['
  JsonText& close(char bracket);  // '}' or ']'
  // A member name written as it is: ASCII that needs no escaping (the names of a record).
  JsonText& key(std::string_view name);
  // Any member name, escaped.
  JsonText& name(std::string_view name);
  JsonText& str(std::string_view text);
  JsonText& num(int64_t value);
  JsonText& num(double value);
  JsonText& null();
  JsonText& boolean(bool value);
  JsonText& value(const nlohmann::json& value);
  JsonText& strings(const std::vector<std::string>& list);
  // A text stored by toJSON: copied when canonical, otherwise decoded (text that does not
  // decode, or not to the wanted type, counts as `fallback`) and encoded again.
  JsonText& stored(std::string_view text, const nlohmann::json& fallback);
  // As `stored`, for a stored object: anything but an object counts as {}.
  JsonText& storedObject(std::string_view text);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(size_t n) { out_.reserve(n); }

 private:
  void separate();
  std::string out_;
};

}  // namespace kiv::store
