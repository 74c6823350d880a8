#include "server/download.hpp"

#include <fmt/core.h>

#include <memory>

namespace kiv::server {

namespace {

// The characters RFC 5987 leaves unencoded in an extended parameter value.
bool attrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string ContentDisposition(std::string_view type, std::string_view filename) {
  size_t cut = filename.find_last_of("/\\");
  if (cut != std::string_view::npos) filename.remove_prefix(cut + 1);
  std::string name;
  for (char c : filename) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) name.push_back(c);
  }
  if (name.empty() || name == "." || name == "..") name = "download";
  // The quoted form keeps printable ASCII only: each other character, and each quote,
  // backslash and percent sign (which some receivers decode there), becomes one '_'.
  std::string plain;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if ((u & 0xc0) == 0x80) continue;  // the rest of a UTF-8 sequence
    plain.push_back(u >= 0x80 || c == '"' || c == '\\' || c == '%' ? '_' : c);
  }
  std::string out = fmt::format("{}; filename=\"{}\"", type, plain);
  if (plain == name) return out;
  out += "; filename*=UTF-8''";
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (attrChar(u)) out.push_back(c);
    else out += fmt::format("%{:02X}", u);
  }
  return out;
}

http::Response StreamBlob(const store::ChunkFiles& files, const BlobOffer& offer) {
  http::Response r;
  r.set("Content-Type", "application/octet-stream");
  r.set("X-Kiv-Sha256", files.blob.SHA);
  r.set("X-Kiv-Kind", files.blob.Kind);
  if (!offer.attachment.empty()) r.set("Content-Disposition", ContentDisposition("attachment", offer.attachment));
  r.files = std::make_shared<http::FileBody>();
  r.files->paths = files.paths;
  r.files->length = static_cast<uint64_t>(files.blob.Size);
  return r;
}

}  // namespace kiv::server
