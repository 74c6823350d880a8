#include "guard/guard.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <re2/re2.h>

namespace kiv::guard {
namespace {

// Matched exactly, letter case included: ".env.local" or "ID_RSA" are not credential files.
constexpr std::array<std::string_view, 11> kCredentialFiles = {
    "kaggle.json", "pip.conf", ".env",     ".netrc",     ".pypirc",  "credentials",
    "credentials.json", "id_rsa", "id_ed25519", "id_ecdsa", ".git-credentials",
};

constexpr std::array<std::string_view, 4> kCredentialFolders = {".kaggle", ".ssh", ".aws", ".gnupg"};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The last element of a slash-separated path: "." for an empty path, "/" for slashes only.
std::string_view LastElement(std::string_view path) {
  if (path.empty()) return ".";
  const auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  path = path.substr(0, end + 1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Content may be any bytes (Latin-1 or broken UTF-8 files included). Latin-1 mode makes
// every byte one character, so a stray non-UTF-8 byte in a user name or password still
// counts as a character there instead of silently breaking the match.
RE2::Options ByteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

struct Pattern {
  Pattern(std::string_view label, const char* expression)
      : label(label), regex(expression, ByteOptions()) {}
  std::string_view label;
  RE2 regex;
};

// Order matters: the first matching pattern names the reason.
const std::array<Pattern, 6>& Patterns() {
  static const std::array<Pattern, 6> patterns{{
      {"a private key", R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)"},
      {"a Kaggle API key", R"("key"\s*:\s*"[0-9a-f]{32}")"},
      {"credentials in a URL", R"([a-z][a-z0-9+.\-]*://[^/\s:@"']+:[^/\s@"']+@)"},
      {"a vorla token", R"(kiv_[A-Za-z0-9_\-]{43})"},
      {"an AWS access key", R"(\bAKIA[A-Z0-9]{16}\b)"},
      {"a GitHub token", R"(\bgh[pousr]_[A-Za-z0-9]{36,}\b)"},
  }};
  return patterns;
}

}  // namespace

std::string PathReason(std::string_view path) {
  std::string normalized(path);
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  const std::string_view slashed = normalized;

  const std::string_view last = LastElement(slashed);
  if (Contains(kCredentialFiles, last)) {
    return "the file name " + std::string(last) + " is a credential file";
  }

  std::size_t start = 0;
  while (true) {
    const auto slash = slashed.find('/', start);
    const auto piece = slashed.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (Contains(kCredentialFolders, piece)) {
      return "the folder " + std::string(piece) + " holds credentials";
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::string TextReason(std::string_view text) {
  const re2::StringPiece piece(text.data(), text.size());
  for (const auto& pattern : Patterns()) {
    if (RE2::PartialMatch(piece, pattern.regex)) {
      return "it contains " + std::string(pattern.label);
    }
  }
  return {};
}

std::string ContentReason(std::string_view content) {
  const auto probe = std::min(content.size(), kBinaryProbeBytes);
  if (probe > 0 && std::memchr(content.data(), '\0', probe) != nullptr) return {};
  return TextReason(content);
}

}  // namespace kiv::guard
