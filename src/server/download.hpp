#pragma once
// Answers whose body is stored content, sent from its chunk files by the network core: the
// agent API's downloads and the web console's share them.
#include <string>
#include <string_view>

#include "server/http.hpp"
#include "store/content.hpp"

namespace kiv::server {

// How a downloaded blob is offered to the receiver.
struct BlobOffer {
  // Non-empty: the receiver is asked to save the content under this name (its last path
  // segment) rather than show it.
  std::string attachment;
};

// A blob's content as the answer: "application/octet-stream" with the blob's address and kind
// in headers, then its chunk files in order, with the blob's size as the Content-Length.
http::Response StreamBlob(const store::ChunkFiles& files, const BlobOffer& offer = {});

// A Content-Disposition value such as `attachment; filename="report.txt"` for any file name:
// the last path segment is kept, control characters are dropped, and a name that the quoted
// ASCII form cannot carry as it is also comes percent-encoded as UTF-8 in `filename*`.
std::string ContentDisposition(std::string_view type, std::string_view filename);

}  // namespace kiv::server
