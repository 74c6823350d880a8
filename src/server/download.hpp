#pragma once
// Answers whose body is a file to download: stored content, sent from its chunk files by the
// network core (the agent API's downloads and the web console's share them), and the client
// builds offered under /dl/.
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// One client build a machine can download.
struct ClientBuild {
  std::string name;   // its file under /dl/, such as "kiv-linux-amd64"
  std::string os;     // "darwin", "linux" or "windows"
  std::string label;  // for people: "Linux, x86-64"
};

// The build name of the platform this program was made for ("kiv-linux-amd64"); "" on a
// platform whose running program cannot be offered.
std::string SelfBuildName();

// The client builds the server offers under /dl/ with their checksum list. With a download
// folder: the files of that folder whose names the rule admits, nothing else of it. Without
// one: the running program itself (every role is one executable, so the server is a build of
// the client), as the build of its own platform, listed in SHA256SUMS with its digest.
class ClientBuilds {
 public:
  // `dist`: the download folder, or "" for the running program, read through `self`.
  explicit ClientBuilds(std::string dist, std::string self = "/proc/self/exe");
  // Stops a digest still being taken.
  ~ClientBuilds();
  ClientBuilds(const ClientBuilds&) = delete;
  ClientBuilds& operator=(const ClientBuilds&) = delete;

  // Starts taking the running program's digest on a background thread (nothing to do with a
  // download folder), so that the first checksum list need not wait for it.
  void Prepare();
  // The builds downloadable now, in the order the pages list them (macOS, Linux, Windows).
  // A folder is looked at anew each time, so builds placed there later are offered at once.
  std::vector<ClientBuild> Offered() const;
  // Whether /dl/SHA256SUMS answers.
  bool HasSums() const;
  // The answer to GET or HEAD /dl/{name}: the file with "Cache-Control: no-cache" (ranges and
  // revalidation as for any file), or 404 "404 page not found" for a name outside the rule or
  // not offered. The running program's checksum list may wait for its digest.
  http::Response Serve(const http::Request& request, const std::string& name);

 private:
  // The running program's "<digest>  <name>\n"; "" when it could not be read.
  std::string selfSums();

  std::string dist_;
  std::string self_;       // the running program's path; "" when it is not offered
  std::string self_name_;  // its build name
  std::once_flag started_;
  std::atomic<bool> stop_ = false;
  std::shared_future<std::string> digest_;
};

}  // namespace kiv::server
