#pragma once
// How the fuzz targets read their input: a few texts separated by zero bytes, so that seeds stay
// readable and a test case can be copied into a seed file as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::fuzz {

// The input cut at zero bytes into at most `parts` pieces; the last piece keeps any further
// zero bytes. Missing pieces are empty.
inline std::vector<std::string> pieces(const uint8_t* data, size_t size, size_t parts) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> out;
  while (out.size() + 1 < parts) {
    size_t zero = rest.find('\0');
    if (zero == std::string_view::npos) break;
    out.emplace_back(rest.substr(0, zero));
    rest.remove_prefix(zero + 1);
  }
  out.emplace_back(rest);
  out.resize(parts);
  return out;
}

// A broken promise: reported like a crash so that the fuzzer keeps the input.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) broken(what);
}

}  // namespace kiv::fuzz
