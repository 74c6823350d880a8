#pragma once
// One file of the disk served the way browsers and download tools expect: its type from the
// name or the first bytes, a byte range, and a revalidation by modification time.
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace kiv::server
