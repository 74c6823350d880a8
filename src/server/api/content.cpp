#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "server/download.hpp"
#include "store/content.hpp"

namespace kiv::server::api {

namespace {

// Chunk bodies read and stored at the same time, server-wide.
constexpr int kUploadSlots = 4;

// The server's upload slots. A waiting upload holds its worker, so it looks a few times a
// second whether its client is still there.
class UploadSlots {
 public:
  // Waits for a free slot; false when `cancelled` turns true first.
  bool Take(const std::function<bool()>& cancelled) {
    std::unique_lock lock(mu_);
    // A waiter whose client left takes no slot, even one that just came free.
    if (cancelled()) return false;
    while (busy_ >= kUploadSlots) {
      freed_.wait_for(lock, std::chrono::milliseconds(100));
      if (cancelled()) return false;
    }
    ++busy_;
    return true;
  }
  void Give() {
    {
      std::lock_guard lock(mu_);
      --busy_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;  // guards busy_
  std::condition_variable freed_;
  int busy_ = 0;
};

// A taken slot, given back when the upload ends, whatever its outcome.
class SlotHold {
 public:
  explicit SlotHold(UploadSlots& slots) : slots_(slots) {}
  ~SlotHold() { slots_.Give(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  UploadSlots& slots_;
};

}  // namespace

void InstallContent(Server& server) {
  store::Store& st = server.store();
  Server* s = &server;

  // Asked before every chunk upload, so it skips the frame's rate limit, paused rule and
  // idempotency; it answers with a status only, refusals included.
  server.router().Handle("HEAD /v1/r/{room}/chunks/{sha}", [s, &st](http::Request& request) {
    http::Response r;
    try {
      store::Caller caller = agent(*s, request);
      r.status = store::HasChunk(st, caller.RoomID, request.param("sha")) ? 200 : 404;
    } catch (const std::exception& e) {
      r.status = ErrorResponse(e).status;
    }
    return r;
  });

  auto slots = std::make_shared<UploadSlots>();
  ApiOptions upload;
  upload.slowHandler = true;  // the file is written outside the idempotency record's write
  upload.route.stream_body = true;
  upload.route.body_limit = store::kMaxChunkBytes + 1;
  upload.route.refuse_body = [](http::Request&) {
    return ErrorResponse(Fail(413, "too_large", "a chunk holds at most {} bytes", store::kMaxChunkBytes));
  };
  Api(
      server, "PUT", "chunks/{sha}",
      [&st, slots](http::Request& request, const store::Caller& caller) {
        http::BodyReader& body = *request.body_reader;
        if (!slots->Take([&body] { return body.broken(); })) throw Fail(503, "busy", "upload cancelled");
        SlotHold hold(*slots);
        const std::string& sha = request.param("sha");
        bool stored = store::PutChunk(st, caller, sha, [&body](char* buf, size_t cap) { return body.read(buf, cap); });
        return Json(200, {{"sha", sha}, {"stored", stored}});
      },
      upload);

  // A byte stream: it skips the frame's rate limit, paused rule and idempotency; refusals
  // are JSON error bodies.
  server.router().Handle("GET /v1/r/{room}/blobs/{ref...}", [s, &st](http::Request& request) {
    return RunOrErrorResponse([&] {
      store::Caller caller = agent(*s, request);
      return StreamBlob(store::ResolveChunkFiles(st, caller.RoomID, request.param("ref")));
    });
  });

  // A commit hashes up to a whole blob's chunk files.
  ApiOptions commit;
  commit.slowHandler = true;
  commit.route.bulk = true;
  Api(
      server, "POST", "blobs",
      [&st](http::Request& request, const store::Caller& caller) {
        Body body = decode(request);
        store::Blob blob = store::CommitBlob(st, caller, body.str("sha"), body.integer("size").value_or(0),
                                             body.strings("chunks"), body.str("kind"), body.str("tag"));
        return Json(201, store::toJSONValue(blob));
      },
      commit);

  Api(server, "GET", "tags", [&st](http::Request& request, const store::Caller& caller) {
    nlohmann::json tags = nlohmann::json::array();
    for (const auto& b : store::Tags(st, caller.RoomID, request.queryValue("prefix").value_or("")))
      tags.push_back(store::toJSONValue(b));
    return Json(200, {{"tags", tags}});
  });

  Api(server, "DELETE", "tags/{tag...}", [&st](http::Request& request, const store::Caller& caller) {
    const std::string& tag = request.param("tag");
    store::Untag(st, caller, tag);
    return Json(200, {{"untagged", tag}});
  });

  Api(server, "GET", "usage", [&st](http::Request&, const store::Caller& caller) {
    return Json(200, {{"room", caller.Room},
                      {"used_bytes", store::Usage(st, caller.RoomID)},
                      {"quota_bytes", store::RoomQuota(st, caller.RoomID)}});
  });
}

}  // namespace kiv::server::api
