#include "server/static_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "base/text.hpp"

namespace kiv::server {

namespace {

struct Range {
  uint64_t first = 0;
  uint64_t length = 0;
};

// Types by extension for what a server of downloads and pages holds; anything else is judged
// by its first bytes.
const char* typeByName(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
      {".sh", "text/x-shellscript; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".woff2", "font/woff2"},
      {".exe", "application/octet-stream"}, {".gz", "application/gzip"},
  };
  size_t slash = path.rfind('/');
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  for (const auto& [ext, type] : kTypes)
    if (name.size() > std::strlen(ext) && name.ends_with(ext)) return type;
  return nullptr;
}

// Text when the first bytes hold no control byte other than white space; executables and
// archives hold some within their first few bytes.
const char* typeByContent(const std::string& path) {
  char head[512];
  ssize_t n = -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    n = ::read(fd, head, sizeof head);
    ::close(fd);
  }
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    if ((c < 0x20 && !isSpace(c) && c != 0x1b) || c == 0x7f) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// One "bytes=first-last", "bytes=first-" or "bytes=-suffix" range of a file of `size` bytes.
// nullopt: serve the whole file (not a single byte range); a zero length: unsatisfiable.
std::optional<Range> parseRange(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  std::string_view spec = trimSpace(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trimSpace(spec.substr(0, dash)), b = trimSpace(spec.substr(dash + 1));
  auto number = [](std::string_view t) -> std::optional<uint64_t> {
    if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
    auto n = parseInt(t);
    if (!n || *n < 0) return std::nullopt;
    return static_cast<uint64_t>(*n);
  };
  if (a.empty()) {
    auto suffix = number(b);
    if (!suffix) return std::nullopt;
    uint64_t take = std::min(*suffix, size);
    return Range{size - take, take};
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  if (*first >= size) return Range{};
  uint64_t last = size - 1;
  if (!b.empty()) {
    auto end = number(b);
    if (!end || *end < *first) return std::nullopt;
    last = std::min(*end, last);
  }
  return Range{*first, last - *first + 1};
}

}  // namespace

std::string httpDate(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

std::optional<int64_t> parseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(::timegm(&tm));
}

http::Response ServeFile(const http::Request& request, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return http::Text(404, "404 page not found\n");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  const std::string last_modified = httpDate(modified);

  http::Response r;
  r.set("Last-Modified", last_modified);
  if (auto since = parseHttpDate(request.header("If-Modified-Since")); since && modified <= *since) {
    r.status = 304;
    return r;
  }
  const char* type = typeByName(path);
  r.set("Content-Type", type ? type : typeByContent(path));
  r.set("Accept-Ranges", "bytes");
  r.files = std::make_shared<http::FileBody>();
  r.files->paths = {path};
  r.files->length = size;

  std::string range_header = request.header("Range");
  std::string if_range = request.header("If-Range");
  if (range_header.empty() || (!if_range.empty() && if_range != last_modified)) return r;
  std::optional<Range> range = parseRange(range_header, size);
  if (!range) return r;
  if (range->length == 0) {
    http::Response refused = http::Text(416, "invalid range: failed to overlap\n");
    refused.set("Content-Range", "bytes */" + std::to_string(size));
    return refused;
  }
  r.status = 206;
  r.set("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->first + range->length - 1) +
                             "/" + std::to_string(size));
  r.files->offset = range->first;
  r.files->length = range->length;
  return r;
}

}  // namespace kiv::server
