// The secret guard on paths and on contents.
//
// Input: the bytes are checked as a path and as content.
#include <string_view>

#include "fuzz/input.hpp"
#include "guard/guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::guard;
  using kiv::fuzz::check;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PathReason(bytes);
  std::string text = TextReason(bytes);
  std::string content = ContentReason(bytes);
  // Content is either examined as text or excused as binary, never judged differently.
  bool binary = bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
  check(content == (binary ? std::string() : text), "ContentReason is TextReason on text");
  check(text.empty() || text.starts_with("it contains "), "a content reason names what was found");
  return 0;
}
