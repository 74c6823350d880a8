#include "server/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <re2/re2.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "base/background.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "server/static_file.hpp"

namespace kiv::server {

namespace {

// The characters RFC 5987 leaves unencoded in an extended parameter value.
bool attrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

struct KnownBuild {
  const char* name;
  const char* os;
  const char* label;
};

// Every build the pages can offer, in the order they list them.
constexpr KnownBuild kBuilds[] = {
    {"kiv-darwin-arm64", "darwin", "macOS, Apple silicon"},
    {"kiv-darwin-amd64", "darwin", "macOS, Intel"},
    {"kiv-linux-amd64", "linux", "Linux, x86-64"},
    {"kiv-linux-arm64", "linux", "Linux, ARM64"},
    {"kiv-windows-amd64.exe", "windows", "Windows, x86-64"},
    {"kiv-windows-arm64.exe", "windows", "Windows, ARM64"},
};

constexpr char kSums[] = "SHA256SUMS";

// The only names under /dl/: the client builds and their checksum list. Nothing else of the
// download folder, and no path with a separator, can be fetched.
const RE2& downloadName() {
  static const RE2 pattern(R"(^(kiv-(darwin|linux|windows)-(amd64|arm64)(\.exe)?|SHA256SUMS)$)");
  return pattern;
}

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

http::Response notFound() { return http::Text(404, "404 page not found\n"); }

// The file's digest; "" when it cannot be read whole or `stop` was set meanwhile.
std::string digestOf(const std::string& path, const std::atomic<bool>& stop) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  Sha256 sha;
  std::string block(1 << 20, '\0');
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) {
      ::close(fd);
      return "";
    }
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    sha.update(block.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return sha.hex();
}

}  // namespace

std::string SelfBuildName() {
#if defined(__linux__) && defined(__x86_64__)
  return "kiv-linux-amd64";
#elif defined(__linux__) && defined(__aarch64__)
  return "kiv-linux-arm64";
#else
  return "";  // no /proc/self/exe to read the program from
#endif
}

ClientBuilds::ClientBuilds(std::string dist, std::string self) : dist_(std::move(dist)) {
  if (!dist_.empty()) return;
  self_name_ = SelfBuildName();
  if (!self_name_.empty() && regularFile(self)) self_ = std::move(self);
}

ClientBuilds::~ClientBuilds() {
  // A server that stops right after its start need not read the whole program first.
  stop_ = true;
  if (digest_.valid()) digest_.wait();
}

void ClientBuilds::Prepare() {
  if (self_.empty()) return;
  std::call_once(started_, [this] {
    digest_ = std::async(std::launch::async, [this, path = self_] {
                RunInBackground("kiv-self-sum", 10);
                std::string digest = digestOf(path, stop_);
                if (digest.empty() && !stop_) Log("cannot read the running program {} to offer it as a download", path);
                return digest;
              }).share();
  });
}

std::string ClientBuilds::selfSums() {
  Prepare();
  std::string digest = digest_.get();
  return digest.empty() ? "" : digest + "  " + self_name_ + "\n";
}

std::vector<ClientBuild> ClientBuilds::Offered() const {
  std::vector<ClientBuild> out;
  for (const auto& b : kBuilds) {
    bool offered = dist_.empty() ? !self_.empty() && self_name_ == b.name : regularFile(dist_ + "/" + b.name);
    if (offered) out.push_back({b.name, b.os, b.label});
  }
  return out;
}

bool ClientBuilds::HasSums() const { return dist_.empty() ? !self_.empty() : regularFile(dist_ + "/" + kSums); }

http::Response ClientBuilds::Serve(const http::Request& request, const std::string& name) {
  if (!RE2::FullMatch(name, downloadName())) return notFound();
  http::Response r;
  if (!dist_.empty()) {
    r = ServeFile(request, dist_ + "/" + name);
  } else if (self_.empty()) {
    return notFound();
  } else if (name == self_name_) {
    r = ServeFile(request, self_);
    if (r.files) r.set("Content-Type", "application/octet-stream");
  } else if (name == kSums) {
    std::string sums = selfSums();
    if (sums.empty()) return notFound();
    r = http::Text(200, std::move(sums));
  } else {
    return notFound();
  }
  r.set("Cache-Control", "no-cache");
  return r;
}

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
