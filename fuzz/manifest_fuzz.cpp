// The sync manifest reader and the ignore rules, both fed from files a user or another program
// may have damaged.
//
// Input: the manifest text, then (after a zero byte) an ignore pattern and a path.
#include <stdexcept>
#include <string>

#include "client/sync.hpp"
#include "fuzz/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::client;
  using kiv::fuzz::check;
  auto parts = kiv::fuzz::pieces(data, size, 3);
  try {
    Manifest manifest = decodeManifest(parts[0]);
    // What was accepted is stored again exactly: a sync never loses a known file by re-saving.
    check(decodeManifest(encodeManifest(manifest)) == manifest, "a manifest reads back as written");
  } catch (const std::runtime_error& e) {
    check(e.what()[0] != '\0', "a refusal says why");
  }
  const std::vector<std::string> patterns = {parts[1]};
  if (ignored(parts[2], patterns)) {
    // Whatever lies inside an ignored path is ignored too.
    check(ignored(parts[2] + "/x", patterns), "the inside of an ignored folder is ignored");
  }
  return 0;
}
