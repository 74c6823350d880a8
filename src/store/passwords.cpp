#include "store/passwords.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kiv::store {

namespace {

// Whether bcrypt reads every byte of the password: it stops at a NUL and after 72 bytes.
bool wholePassword(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

// crypt_r with its 32 KiB of state on the heap; the result starts with '*' on failure.
std::string runCrypt(const std::string& password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  if (out == nullptr) return "*";
  return out;
}

}  // namespace

std::string bcryptHash(std::string_view password, int cost) {
  if (!wholePassword(password)) throw std::runtime_error("bcrypt: the password has a NUL byte or over 72 bytes");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr)
    throw std::runtime_error("bcrypt: no salt");
  std::string hash = runCrypt(std::string(password), setting);
  if (hash.empty() || hash[0] == '*') throw std::runtime_error("bcrypt: hashing failed");
  return hash;
}

bool bcryptMatches(std::string_view password, const std::string& hash) {
  bool whole = wholePassword(password);
  // A password cut at its first NUL is still hashed, so that refusing it costs the same.
  std::string got = runCrypt(std::string(password.substr(0, password.find('\0'))), hash.c_str());
  if (got.empty() || got[0] == '*' || got.size() != hash.size()) return false;
  return CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0 && whole;
}

const std::string& dummyHash(int cost) {
  static std::mutex mu;
  static std::map<int, std::string> hashes;  // guarded by mu; entries are never changed
  std::lock_guard lock(mu);
  auto it = hashes.find(cost);
  if (it == hashes.end()) it = hashes.emplace(cost, bcryptHash("no one's password: the dummy of kiv", cost)).first;
  return it->second;
}

}  // namespace kiv::store
