#pragma once
// Files served the way browsers and download tools expect. One file of the disk: its type from
// the name or the first bytes, a byte range, and a revalidation by modification time. Files
// held in memory (the console's assets): validators, revalidation and a gzip form made once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/http.hpp"

namespace kiv::server {

// The answer to a GET or HEAD of the file at `path`:
// - 404 "404 page not found" when it is missing or no regular file;
// - 304 when If-Modified-Since is not older than its modification time (whole seconds);
// - 206 with Content-Range for one satisfiable "bytes=" range (If-Range, when sent, must
//   equal its Last-Modified), 416 for an unsatisfiable one; a list of ranges gets the whole file;
// - else 200 with the whole file.
// The body is streamed from the disk (Response::files); nothing of it is read here but the first
// bytes that tell text from binary when the name has no known extension.
http::Response ServeFile(const http::Request& request, const std::string& path);

// "Sun, 06 Nov 1994 08:49:37 GMT" of seconds since the epoch; and back (nullopt when malformed).
std::string httpDate(int64_t seconds);
std::optional<int64_t> parseHttpDate(const std::string& text);

// Whether an Accept-Encoding header value accepts gzip: "gzip" (or "x-gzip", or "*" when gzip
// is not named) with a quality above 0.
bool acceptsGzip(std::string_view accept_encoding);
// The bytes as one gzip member at the best compression. Throws std::runtime_error on failure.
std::string Gzip(std::string_view bytes);

// Files kept in memory and served whole. Each has a strong ETag made from its bytes; a form
// compressed with gzip is made once, when the file is added, and kept when it is smaller, then
// sent to clients that accept it (with its own ETag, since its bytes differ). Every answer,
// 304s included, carries ETag, Last-Modified (the time given at construction: the files
// cannot change while the process runs), Cache-Control and "Vary: Accept-Encoding".
// Revalidation: If-None-Match, when sent, decides alone (304 when it lists either form's tag
// or "*"); otherwise If-Modified-Since not older than Last-Modified gives 304.
// Built before serving starts, then only read: safe from any thread.
class MemoryFiles {
 public:
  MemoryFiles(int64_t modified, std::string cache_control);

  // The bytes must outlive this object.
  void add(const std::string& name, std::string_view bytes, std::string content_type);
  // The answer to a GET or HEAD of the file; nullopt when no file has the name.
  std::optional<http::Response> serve(const http::Request& request, const std::string& name) const;

 private:
  struct File {
    std::string_view bytes;
    std::string gzip;  // empty when compressing does not pay
    std::string type, etag, gzip_etag;
  };
  std::unordered_map<std::string, File> files_;
  int64_t modified_;
  std::string last_modified_;
  std::string cache_control_;
};

}  // namespace kiv::server
