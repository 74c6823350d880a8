#pragma once
// Small helpers shared by every store operation: time, JSON text, secrets, random codes,
// and the path and text checks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/clock.hpp"
#include "base/sha256.hpp"

namespace kiv::store {

// Compact JSON with object members in ascending key order and <, > and & written as
// \u003c, \u003e, \u0026. Invalid UTF-8 is replaced rather than refused.
std::string toJSON(const nlohmann::json& value);
// Parses JSON text; text that does not parse gives `fallback`.
nlohmann::json fromJSON(std::string_view text, nlohmann::json fallback = nullptr);
std::vector<std::string> fromJSONList(std::string_view text);

// Distinct values in ascending byte order.
std::vector<std::string> uniqueSorted(std::vector<std::string> values);

// SHA-256 of the text as 64 lowercase hex digits: the only form in which codes, tokens and
// session ids are stored and looked up.
std::string HashSecret(std::string_view text);
using kiv::Sha256Hex;
using kiv::hexDigits;

// prefix + base64url (no padding) of n secure random bytes.
std::string randomToken(std::string_view prefix, size_t n);
// n characters, each chosen by a secure random byte modulo the alphabet's length.
std::string randomCode(std::string_view alphabet, size_t n);

inline constexpr std::string_view kCodeAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
inline constexpr std::string_view kJoinAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::string_view kDigits = "0123456789";

// At most n bytes of the text, cut before a character that would not fit whole, so that the
// result stays valid UTF-8.
std::string cutUTF8(std::string_view text, size_t n);

// The first n characters (code points) of the text, for previews.
std::string firstChars(std::string_view text, size_t n);

// Refuses with 400 "bad_path" a path that is not relative, not of the allowed characters,
// holds "//" or a ".." segment; then with 400 "looks_secret" one the secret guard names.
void checkPath(std::string_view path);
// Refuses with 400 "looks_secret" a text in which the secret guard finds a credential.
void checkText(std::string_view text, std::string_view label);

// Patterns built once; each is anchored over the whole text unless its name says otherwise.
struct Patterns {
  RE2 email{R"(^[^@\s]{1,64}@[^@\s]+\.[^@\s]{2,}$)"};
  RE2 slugRun{R"([^a-z0-9]+)"};  // not anchored: runs replaced by "-"
  RE2 agentName{R"(^[a-z0-9][a-z0-9._-]{0,39}$)"};
  RE2 path{R"(^[A-Za-z0-9._@=+,-][A-Za-z0-9._@=+, /-]{0,511}$)"};
  RE2 leaseName{R"(^[A-Za-z0-9._@=+:/-]{1,200}$)"};
  RE2 sha{R"(^[0-9a-f]{64}$)"};
  RE2 option{R"(^[A-Za-z0-9._:/+-]{1,40}$)"};
};
const Patterns& patterns();

// Whole-text match of one of the patterns above.
bool matches(const RE2& pattern, std::string_view text);

// The kinds a message may have.
inline const std::vector<std::string> kMessageKinds = {"note", "question", "answer", "handoff"};

}  // namespace kiv::store
