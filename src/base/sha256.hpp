#pragma once
// SHA-256 as this system writes every digest: 64 lowercase hexadecimal digits. Chunk and blob
// addresses, stored secrets and the client's transfers all go through here.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kiv {

// An incremental SHA-256. Copying copies the state reached so far, so a digest of a prefix
// can be taken while the whole keeps running.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(const char* data, size_t n);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything given so far. Finishes the hash: update again only after reset.
  std::string hex();
  void reset();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

std::string Sha256Hex(std::string_view bytes);

// The bytes as lowercase hex digits, two a byte.
std::string hexDigits(const unsigned char* bytes, size_t n);

}  // namespace kiv
