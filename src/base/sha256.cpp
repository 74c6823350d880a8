/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. Each hasher owns one context: the
 * constructor initialises it, update feeds it and hex closes it, after which reset must come
 * before more data. A failing OpenSSL call surfaces as std::runtime_error.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace kiv {
namespace {

// Looked up once for the process; contexts are per hash.
const EVP_MD* sha256() {
  // The static is initialised once even when threads race to the first call. A failed fetch stays
  // null, so later calls throw as well.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) throw std::runtime_error("sha256 is not available");
  return md;
}

}  // namespace

struct Sha256::Context {
  Context() : ctx(EVP_MD_CTX_new()) {
    if (!ctx) throw std::runtime_error("sha256: out of memory");
  }
  ~Context() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) { reset(); }

Sha256::Sha256(const Sha256& other) : ctx_(std::make_unique<Context>()) {
  if (EVP_MD_CTX_copy_ex(ctx_->ctx, other.ctx_->ctx) != 1) throw std::runtime_error("sha256 copy failed");
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other && EVP_MD_CTX_copy_ex(ctx_->ctx, other.ctx_->ctx) != 1)
    throw std::runtime_error("sha256 copy failed");
  return *this;
}

// Defaulted here because unique_ptr needs the complete Context to delete it. A moved-from hasher
// holds no context: only destroy it or move another into it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::reset() {
  if (EVP_DigestInit_ex2(ctx_->ctx, sha256(), nullptr) != 1) throw std::runtime_error("sha256 init failed");
}

void Sha256::update(const char* data, size_t n) {
  if (n && EVP_DigestUpdate(ctx_->ctx, data, n) != 1) throw std::runtime_error("sha256 update failed");
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->ctx, digest, &len) != 1) throw std::runtime_error("sha256 final failed");
  return hexDigits(digest, len);
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

std::string hexDigits(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0xAF becomes "af".
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace kiv
