// JSON request bodies as the API decodes them, every typed read of each key, and the merge patch
// of one body onto another.
//
// Input: a body, optionally followed by a zero byte and a second body; with two, the second is
// merged into the first.
#include <optional>
#include <string>

#include "base/json.hpp"
#include "fuzz/input.hpp"
#include "server/api/frame.hpp"
#include "store/docs.hpp"
#include "store/error.hpp"

namespace {

using nlohmann::json;
using kiv::fuzz::check;

// Every typed read of every key: each gives its value or a 400 refusal, nothing else.
void readAll(const std::string& text) {
  kiv::http::Request request;
  request.body = text;
  try {
    kiv::server::Body body = kiv::server::decode(request);
    json value = kiv::parseJSON(text, kiv::kMaxJSONDepth, false);
    if (!value.is_object()) return;
    for (const auto& [key, ignored] : value.items()) {
      for (int read = 0; read < 6; ++read) {
        try {
          switch (read) {
            case 0: body.str(key); break;
            case 1: body.strings(key); break;
            case 2: body.integer(key); break;
            case 3: body.number(key); break;
            case 4: body.flag(key); break;
            case 5: body.has(key), body.raw(key).dump(); break;
          }
        } catch (const kiv::Error& e) {
          check(e.status() == 400, "a wrong type is a 400");
        }
      }
    }
  } catch (const kiv::Error& e) {
    check(e.status() == 400, "a body that is no JSON object is a 400");
  } catch (const kiv::JSONError&) {
    // decode accepted what parseJSON refused: impossible, both read the same way.
    kiv::fuzz::broken("decode and parseJSON disagree");
  }
}

std::optional<json> parsed(const std::string& text) {
  try {
    return kiv::parseJSON(text);
  } catch (const kiv::JSONError&) {
    return std::nullopt;
  }
}

void mergeBoth(const std::string& a, const std::string& b) {
  auto target = parsed(a);
  auto patch = parsed(b);
  if (!target || !patch) return;
  json merged = kiv::store::MergePatch(*target, *patch);
  // Applying the same patch twice changes nothing more.
  check(kiv::store::MergePatch(merged, *patch) == merged, "a merge patch is idempotent");
  // The result is never deeper than its parts, so it reads back under the same depth limit.
  auto again = parsed(merged.dump());
  check(again && *again == merged, "a merged value reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = kiv::fuzz::pieces(data, size, 2);
  readAll(parts[0]);
  if (size > 0 && std::string_view(reinterpret_cast<const char*>(data), size).find('\0') != std::string_view::npos)
    mergeBoth(parts[0], parts[1]);
  return 0;
}
