#pragma once
// bcrypt password hashes ("$2b$", libxcrypt). Hashing costs about a quarter of a second at
// cost 12, so callers run it outside every database transaction.
#include <string>
#include <string_view>

namespace kiv::store {

inline constexpr int kBcryptCost = 12;
// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;

// A new hash of the password with a fresh salt. Throws std::runtime_error when libxcrypt
// fails, or for a password that bcrypt cannot take whole (a NUL byte, more than 72 bytes).
std::string bcryptHash(std::string_view password, int cost);

// Whether the password gives this hash. Compares in constant time; a password that bcrypt
// would cut short (a NUL byte, more than 72 bytes) never matches, although it costs the same.
bool bcryptMatches(std::string_view password, const std::string& hash);

// The hash of a fixed phrase that is no one's password, made once per cost and process.
// Failed sign-ins of unknown addresses compare against it, so that they take as long as
// those of known ones.
const std::string& dummyHash(int cost);

}  // namespace kiv::store
