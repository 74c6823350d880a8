// Chunk uploads and blob downloads as byte streams through the real server: bodies pulled
// in pieces, the four upload slots, refusals before and during a body, and downloads that
// stream chunk files (or stop short when one is gone).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/content.hpp"
#include "store/rooms.hpp"
#include "store/util.hpp"
#include "testkit/raw.hpp"
#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class ContentStream : public ::testing::Test {
 protected:
  ContentStream() {
    slug_ = SeedRoom(server_, "Streams");
    token_ = JoinAgent(server_, slug_, "alice");
  }

  std::string route(const std::string& path) const { return "/v1/r/" + slug_ + "/" + path; }

  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") {
    return server_.call(method, route(path), body, {Bearer(token_)});
  }

  HttpResult put(const std::string& body) { return call("PUT", "chunks/" + store::Sha256Hex(body), body); }

  int port() const { return std::stoi(server_.url().substr(server_.url().rfind(':') + 1)); }

  // The head of a raw request to the room's route, ending with the blank line.
  std::string head(const std::string& method, const std::string& path, const std::string& extra) const {
    return method + " " + route(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ + "\r\n" +
           extra + "\r\n";
  }

  std::string chunkDir() const { return server_.dataDir() + "/data/chunks"; }

  // Four uploads that have sent the first 1000 bytes of their bodies and hold every upload slot.
  struct HeldSlots {
    std::vector<std::string> bodies;
    std::vector<std::unique_ptr<RawConnection>> conns;
  };
  HeldSlots holdEverySlot(uint32_t seed) {
    HeldSlots held;
    for (uint32_t i = 0; i < 4; ++i) {
      held.bodies.push_back(PseudoRandom(300000, seed + i));
      held.conns.push_back(std::make_unique<RawConnection>(port()));
      held.conns.back()->send(head("PUT", "chunks/" + store::Sha256Hex(held.bodies.back()), "Content-Length: 300000\r\n") +
                              held.bodies.back().substr(0, 1000));
    }
    std::this_thread::sleep_for(1s);  // the four take the slots
    return held;
  }
  // Completes the held uploads from `first` on, then expects the upload that left while it
  // waited to have been answered 503 busy.
  void finishAndExpectBusy(HeldSlots& held, size_t first) {
    for (size_t i = first; i < held.conns.size(); ++i) {
      held.conns[i]->send(held.bodies[i].substr(1000));
      EXPECT_EQ(ParseAnswer(held.conns[i]->readAnswer(15000)).status, 200);
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server_.log().find(" 503 ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    EXPECT_NE(server_.log().find(" 503 "), std::string::npos) << "the upload that left was answered 503 busy";
  }

  // Every file below the chunk folder: stored chunks and any temporary file.
  std::vector<std::string> chunkFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(chunkDir()))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }

  // The chunk files once they match `want`, or after 10 seconds: a broken upload's handler
  // removes its temporary file just after its connection closes.
  std::vector<std::string> settledChunkFiles(const std::vector<std::string>& want) const {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (chunkFiles() != want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    return chunkFiles();
  }

  std::string chunkPath(const std::string& sha) const { return chunkDir() + "/" + sha.substr(0, 2) + "/" + sha; }

  // Uploads the parts as chunks and commits them as one blob under the tag; gives the address.
  std::string commit(const std::vector<std::string>& parts, const std::string& tag) {
    json chunks = json::array();
    std::string whole;
    for (const auto& part : parts) {
      auto r = put(part);
      EXPECT_EQ(r.status, 200) << r.body;
      chunks.push_back(store::Sha256Hex(part));
      whole += part;
    }
    std::string sha = store::Sha256Hex(whole);
    json body = {{"sha", sha}, {"size", whole.size()}, {"chunks", chunks}, {"kind", "tar"}, {"tag", tag}};
    auto r = call("POST", "blobs", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return sha;
  }

  ServerProcess server_;
  std::string slug_;
  std::string token_;
};

TEST_F(ContentStream, UploadCommitAndDownloadRoundTrip) {
  // Chunk sizes: several download blocks, exactly the largest chunk, a short tail.
  std::vector<std::string> parts = {PseudoRandom(3 * 1048576 + 7, 1), PseudoRandom(store::kMaxChunkBytes, 2),
                                    PseudoRandom(12345, 3)};
  std::string whole;
  for (const auto& p : parts) whole += p;

  auto first = put(parts[0]);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json(), json({{"sha", store::Sha256Hex(parts[0])}, {"stored", true}}));
  auto again = put(parts[0]);
  EXPECT_EQ(again.json()["stored"], false) << "a chunk the room holds is not stored twice";

  std::string sha = commit(parts, "builds/latest");
  for (const std::string& ref : {sha, std::string("builds/latest")}) {
    SCOPED_TRACE(ref);
    auto r = call("GET", "blobs/" + ref);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("content-length"), std::to_string(whole.size()));
    EXPECT_EQ(r.header("x-kiv-sha256"), sha);
    EXPECT_EQ(r.header("x-kiv-kind"), "tar");
    EXPECT_EQ(r.body.size(), whole.size());
    EXPECT_TRUE(r.body == whole) << "the download is the committed content, byte for byte";
  }

  // HEAD announces the length and sends no body: the next request on the same connection
  // is answered as its own.
  RawConnection c(port());
  ASSERT_TRUE(c.connected());
  c.send(head("HEAD", "blobs/" + sha, "") + head("GET", "usage", ""));
  std::string raw = c.readAll(3000);
  auto answer = ParseAnswer(raw);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-length"), std::to_string(whole.size()));
  EXPECT_EQ(answer.header("x-kiv-sha256"), sha);
  auto next = ParseAnswer(answer.body);
  EXPECT_EQ(next.status, 200) << "the HEAD answer carried no body";
  EXPECT_EQ(next.json()["used_bytes"], whole.size());
}

TEST_F(ContentStream, RefusedUploadsLeaveNothingBehind) {
  std::string body = PseudoRandom(100000, 4);
  std::string sha = store::Sha256Hex(body);
  auto answerThenClose = [](RawConnection& c) {
    auto r = ParseAnswer(c.readAnswer(15000));
    c.readAll(5000);
    EXPECT_TRUE(c.closed()) << "the connection closes after a refused upload";
    return r;
  };
  struct Case {
    std::string name;
    std::function<HttpResult()> send;
    long status;
    std::string code;
    std::string message;
  };
  std::vector<Case> cases = {
      {"body that does not hash to the address",
       [&] { return call("PUT", "chunks/" + store::Sha256Hex("other"), body); }, 400, "bad_sha",
       "the body does not hash to the address"},
      {"upper-case address", [&] { return call("PUT", "chunks/" + upper(sha), body); }, 400, "bad_sha",
       "a chunk is addressed by its lowercase sha256"},
      {"no token", [&] { return server_.call("PUT", route("chunks/" + sha), body); }, 401, "unauthorized", ""},
      {"declared length over the limit, answered before any of the body is sent",
       [&] {
         RawConnection c(port());
         c.send(head("PUT", "chunks/" + sha, "Content-Length: 9437186\r\n"));
         return answerThenClose(c);
       },
       413, "too_large", "a chunk holds at most 9437184 bytes"},
      {"chunked body that grows past the limit",
       [&] {
         return server_.call("PUT", route("chunks/" + sha), std::string(store::kMaxChunkBytes + 4096, 'a'),
                             {Bearer(token_), "Transfer-Encoding: chunked"});
       },
       413, "too_large", "a chunk holds at most 9437184 bytes"},
      {"body cut off by the client closing",
       [&] {
         {
           RawConnection c(port());
           c.send(head("PUT", "chunks/" + sha, "Content-Length: 100000\r\n") + body.substr(0, 5000));
         }
         // The refusal has nobody to go to; the next upload shows the slot was given back.
         return put(body);
       },
       200, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tc.send();
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.code.empty()) continue;
    EXPECT_EQ(r.json()["error"], tc.code) << r.body;
    if (!tc.message.empty()) {
      EXPECT_EQ(r.json()["message"], tc.message);
    }
    EXPECT_TRUE(chunkFiles().empty()) << "no chunk or temporary file stays after a refusal";
  }
  EXPECT_EQ(settledChunkFiles({sha}), std::vector<std::string>{sha});
}

TEST_F(ContentStream, FifthUploadWaitsForASlot) {
  HeldSlots held = holdEverySlot(10);
  std::string fifth = PseudoRandom(5000, 20);
  RawConnection waiting(port());
  waiting.send(head("PUT", "chunks/" + store::Sha256Hex(fifth), "Content-Length: 5000\r\n") + fifth);
  EXPECT_FALSE(waiting.readable(1500)) << "the fifth upload waits while four are in progress";

  // A client that gives up while waiting frees its turn.
  {
    RawConnection gives_up(port());
    gives_up.send(head("PUT", "chunks/" + store::Sha256Hex(fifth), "Content-Length: 5000\r\n") + fifth.substr(0, 10));
  }
  std::this_thread::sleep_for(500ms);  // its server side sees the close

  held.conns[0]->send(held.bodies[0].substr(1000));
  auto done = ParseAnswer(held.conns[0]->readAnswer(15000));
  EXPECT_EQ(done.status, 200) << done.body;
  auto fifth_answer = ParseAnswer(waiting.readAnswer(15000));
  EXPECT_EQ(fifth_answer.status, 200) << fifth_answer.body;
  EXPECT_EQ(fifth_answer.json()["stored"], true);
  finishAndExpectBusy(held, 1);
}

// A client that waits for "100 Continue" before sending is told to go on only once its upload
// has a slot; a refusal before that comes instead of it, and a client that leaves while it
// waits frees its turn without ever sending a byte of the body.
TEST_F(ContentStream, ContinueComesOnlyWhenTheUploadCanBeRead) {
  std::string body = PseudoRandom(5000, 21);
  std::string sha = store::Sha256Hex(body);
  const std::string expect = "Content-Length: 5000\r\nExpect: 100-continue\r\n";
  {
    RawConnection refused(port());
    refused.send("PUT " + route("chunks/" + sha) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + expect + "\r\n");
    auto r = ParseAnswer(refused.readAnswer(15000));
    EXPECT_EQ(r.status, 401) << "the refusal comes without a 100 before it";
  }

  HeldSlots held = holdEverySlot(22);
  RawConnection waiting(port());
  waiting.send(head("PUT", "chunks/" + sha, expect));
  EXPECT_FALSE(waiting.readable(1500)) << "no 100 while every slot is taken";
  {
    RawConnection gives_up(port());
    gives_up.send(head("PUT", "chunks/" + sha, expect));
  }
  std::this_thread::sleep_for(500ms);  // its server side sees the close

  held.conns[0]->send(held.bodies[0].substr(1000));
  EXPECT_EQ(ParseAnswer(held.conns[0]->readAnswer(15000)).status, 200);
  auto go_on = ParseAnswer(waiting.readAnswer(15000));
  EXPECT_EQ(go_on.status, 100) << "the slot came free: now the body is wanted";
  waiting.send(body);
  auto stored = ParseAnswer(waiting.readAnswer(15000));
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.json()["stored"], true);
  finishAndExpectBusy(held, 1);
}

TEST_F(ContentStream, StalledUploadsGiveTheirSlotsBackAfterTheDeadline) {
  // Four clients stop sending mid-chunk and hold every slot; the fifth upload is stored once
  // their reads time out.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (uint32_t i = 0; i < 4; ++i) {
    std::string body = PseudoRandom(200000, 30 + i);
    stalled.push_back(std::make_unique<RawConnection>(port()));
    stalled.back()->send(head("PUT", "chunks/" + store::Sha256Hex(body), "Content-Length: 200000\r\n") +
                         body.substr(0, 70000));
  }
  std::this_thread::sleep_for(1s);
  std::string body = PseudoRandom(4000, 40);
  auto started = std::chrono::steady_clock::now();
  auto r = put(body);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_GT(waited, 20s) << "the upload waited for a stalled one to time out";
  for (auto& c : stalled) {
    c->readAll(10000);
    EXPECT_TRUE(c->closed()) << "a stalled upload's connection is closed";
  }
  EXPECT_NE(server_.log().find(" 400 "), std::string::npos) << "stalled uploads end as unreadable bodies";
  // The stalled uploads' handlers clean up just after their connections close.
  EXPECT_EQ(settledChunkFiles({store::Sha256Hex(body)}), std::vector<std::string>{store::Sha256Hex(body)})
      << "no temporary file stays";
}

TEST_F(ContentStream, DownloadStopsShortAtAMissingChunkFile) {
  std::vector<std::string> parts = {PseudoRandom(600000, 50), PseudoRandom(600000, 51), PseudoRandom(600000, 52)};
  std::string sha = commit(parts, "");
  std::filesystem::remove(chunkPath(store::Sha256Hex(parts[1])));

  RawConnection c(port());
  c.send(head("GET", "blobs/" + sha, ""));
  auto r = ParseAnswer(c.readAll(10000));
  EXPECT_TRUE(c.closed()) << "the connection closes where the missing file begins";
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "1800000");
  EXPECT_EQ(r.header("x-kiv-sha256"), sha);
  EXPECT_EQ(r.body.size(), parts[0].size()) << "the body ends after the chunks before the missing one";
  EXPECT_TRUE(r.body == parts[0]);

  auto missing = call("GET", "blobs/" + std::string(64, 'a'));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "not_found");
  EXPECT_EQ(missing.json()["message"], "no blob or tag " + std::string(64, 'a'));
  auto anonymous = server_.call("GET", route("blobs/" + sha));
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.json()["error"], "unauthorized") << "a failed sign-in is a JSON error body";
}

TEST_F(ContentStream, QuotaAtTheEdge) {
  {
    auto st = store::Store::Open(server_.dataDir() + "/data", int64_t{1} << 30, store::Limits{});
    st->Write([&](store::Tx& tx) { tx.exec("UPDATE rooms SET quota_bytes=1000 WHERE slug=?", slug_); });
  }
  ASSERT_EQ(put(PseudoRandom(990, 60)).status, 200);
  auto over = put(PseudoRandom(11, 61));
  EXPECT_EQ(over.status, 507);
  EXPECT_EQ(over.json()["error"], "over_quota");
  EXPECT_EQ(over.json()["used_bytes"], 990);
  EXPECT_EQ(over.json()["quota_bytes"], 1000);
  EXPECT_EQ(over.json()["message"], "room " + slug_ + " would use 1001 of 1000 bytes");
  EXPECT_EQ(put(PseudoRandom(10, 62)).status, 200) << "a chunk that fills the quota exactly is stored";
  EXPECT_EQ(chunkFiles().size(), 2u);
}

}  // namespace
}  // namespace kiv::testkit
