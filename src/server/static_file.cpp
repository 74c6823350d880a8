/*
 * Answers requests for one file on disk or for files held in memory. ServeFile looks at the file,
 * then at the date of the client's copy, and only then picks a type and narrows the body to a
 * requested range. MemoryFiles hashes and compresses in add, so that serve just chooses between
 * the stored forms and compares tags or dates. Both lean on httpDate and parseHttpDate, which work
 * in whole seconds of UTC.
 */
#include "server/static_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>

#include <zlib.h>

#include "base/sha256.hpp"
#include "base/text.hpp"

namespace kiv::server {

namespace {

// A slice by offset and count: the first hundred bytes are {0, 100}.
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
  // The name must be longer than the extension, so a file called just ".gz" is judged by its
  // content. Case counts: ".PNG" is not matched.
  for (const auto& [ext, type] : kTypes)
    if (name.size() > std::strlen(ext) && name.ends_with(ext)) return type;
  return nullptr;
}

// Text when the first bytes hold no control byte other than white space; executables and
// archives hold some within their first few bytes.
const char* typeByContent(const std::string& path) {
  char head[512];
  // Stays -1 when the file cannot be opened; the loop then never runs and the type is text, as for
  // an empty file.
  ssize_t n = -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    n = ::read(fd, head, sizeof head);
    ::close(fd);
  }
  for (ssize_t i = 0; i < n; ++i) {
    // Unsigned, because a plain char may be signed and the bytes of UTF-8 text from 0x80 up would
    // then compare below 0x20.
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
    // A sign is refused before parseInt sees it: "bytes=--5" leaves "-5" as the suffix, which
    // makes the whole file the answer.
    if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
    auto n = parseInt(t);
    if (!n || *n < 0) return std::nullopt;
    return static_cast<uint64_t>(*n);
  };
  if (a.empty()) {
    auto suffix = number(b);
    if (!suffix) return std::nullopt;
    // Of 1000 bytes, "bytes=-200" gives {800, 200} and "bytes=-5000" gives {0, 1000}. "bytes=-0"
    // gives a zero length, hence 416.
    uint64_t take = std::min(*suffix, size);
    return Range{size - take, take};
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  // Also catches every start in an empty file, so size - 1 below cannot wrap around.
  if (*first >= size) return Range{};
  uint64_t last = size - 1;
  if (!b.empty()) {
    auto end = number(b);
    if (!end || *end < *first) return std::nullopt;
    // An end past the file is cut to its last byte: "bytes=900-5000" of 1000 bytes gives last =
    // 999 and a length of 100.
    last = std::min(*end, last);
  }
  return Range{*first, last - *first + 1};
}

// Whether an If-None-Match value names the tag: a list of entity tags or "*", compared weakly
// (a "W/" prefix is ignored), as revalidating a cached copy asks.
bool tagListed(std::string_view header, const std::string& tag) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    // Without a comma, substr takes all that is left and the next line empties header, which ends
    // the loop.
    std::string_view item = trimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag) return true;
  }
  return false;
}

// A compressed form must save at least this share of the bytes to be worth a second form.
constexpr size_t kGzipMinSavingPercent = 5;

}  // namespace

bool acceptsGzip(std::string_view header) {
  // Kept apart so that an entry for gzip beats "*" in either order: "*, gzip;q=0" refuses and
  // "*;q=0, gzip" accepts.
  std::optional<bool> gzip, any;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = trimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string coding(trimSpace(item.substr(0, semi)));
    for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool wanted = true;
    // "q=0", "q=0.0", "q=0.000": refused; any other quality accepts.
    for (std::string_view rest = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
         !rest.empty();) {
      size_t next = rest.find(';');
      std::string_view param = trimSpace(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
      std::string_view q = trimSpace(param.substr(2));
      // One character other than "0" and "." is enough, such as the 1 of "0.001". An empty quality
      // counts as refused.
      wanted = q.find_first_not_of("0.") != std::string_view::npos;
    }
    if (coding == "gzip" || coding == "x-gzip") gzip = wanted;
    else if (coding == "*") any = wanted;
  }
  if (gzip) return *gzip;
  return any.value_or(false);
}

std::string Gzip(std::string_view bytes) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: cannot start");
  // Room for the worst case, so that a single deflate call with Z_FINISH can end the stream; any
  // other result is an error.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t written = out.size() - z.avail_out;
  // Frees the stream's state before the check, so that the throw does not leak it.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: cannot compress");
  out.resize(written);
  return out;
}

MemoryFiles::MemoryFiles(int64_t modified, std::string cache_control)
    : modified_(modified), last_modified_(httpDate(modified)), cache_control_(std::move(cache_control)) {}

void MemoryFiles::add(const std::string& name, std::string_view bytes, std::string content_type) {
  File file;
  file.bytes = bytes;
  file.type = std::move(content_type);
  // Sixteen bytes of the digest tell versions apart; the tag only has to change with the bytes.
  std::string digest = Sha256Hex(bytes).substr(0, 32);
  file.etag = "\"" + digest + "\"";
  std::string packed = Gzip(bytes);
  // The saving in whole numbers: 1000 bytes must pack into 950 or fewer. Otherwise gzip and
  // gzip_etag stay empty, which is how serve knows there is one form.
  if (packed.size() * 100 <= bytes.size() * (100 - kGzipMinSavingPercent)) {
    file.gzip = std::move(packed);
    file.gzip_etag = "\"" + digest + "-gz\"";
  }
  // Adding a name again replaces its earlier file.
  files_[name] = std::move(file);
}

std::optional<http::Response> MemoryFiles::serve(const http::Request& request, const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  const File& file = it->second;
  bool gzip = !file.gzip.empty() && acceptsGzip(request.header("Accept-Encoding"));
  http::Response r;
  r.set("ETag", gzip ? file.gzip_etag : file.etag);
  r.set("Last-Modified", last_modified_);
  r.set("Cache-Control", cache_control_);
  r.set("Vary", "Accept-Encoding");
  bool fresh;
  if (request.hasHeader("If-None-Match")) {
    std::string tags = request.header("If-None-Match");
    // Either form's tag will do, whichever would be sent now, as both stand for the same content.
    // The empty check matters: a stray comma in the list yields an empty item, which would equal
    // an empty tag.
    fresh = tagListed(tags, file.etag) || (!file.gzip_etag.empty() && tagListed(tags, file.gzip_etag));
  } else {
    // A malformed date gives nullopt, so the file is sent in full.
    auto since = parseHttpDate(request.header("If-Modified-Since"));
    fresh = since && modified_ <= *since;
  }
  if (fresh) {
    r.status = 304;
    return r;
  }
  r.set("Content-Type", file.type);
  if (gzip) {
    r.set("Content-Encoding", "gzip");
    r.body = file.gzip;
  } else {
    r.body = std::string(file.bytes);
  }
  return r;
}

std::string httpDate(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // Own tables, since strftime would take the names from the locale while HTTP wants the English
  // ones.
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
  // The format must use up the whole text; anything after "GMT" makes it malformed.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return static_cast<int64_t>(::timegm(&tm));
}

http::Response ServeFile(const http::Request& request, const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is served while a directory gets 404.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return http::Text(404, "404 page not found\n");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The fraction is dropped because the header cannot carry it: a file changed at 10.7 s would
  // otherwise always look newer than its own date of 10 s.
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
  // If-Range is compared as text with the date sent, so an entity tag there never matches and the
  // whole file goes out.
  if (range_header.empty() || (!if_range.empty() && if_range != last_modified)) return r;
  std::optional<Range> range = parseRange(range_header, size);
  if (!range) return r;
  if (range->length == 0) {
    // A new response, so that the file body and headers already set on r do not go out with the
    // refusal.
    http::Response refused = http::Text(416, "invalid range: failed to overlap\n");
    refused.set("Content-Range", "bytes */" + std::to_string(size));
    return refused;
  }
  r.status = 206;
  // The last position is inclusive, hence the - 1: {900, 100} of 1000 bytes reads "bytes
  // 900-999/1000".
  r.set("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->first + range->length - 1) +
                             "/" + std::to_string(size));
  r.files->offset = range->first;
  r.files->length = range->length;
  return r;
}

}  // namespace kiv::server
