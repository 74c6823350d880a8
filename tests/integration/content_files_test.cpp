// Blobs, tags, usage and versioned files through the real server. Chunks are stored through
// the store opened beside the server, as the upload route would store them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "store/content.hpp"
#include "store/rooms.hpp"
#include "store/util.hpp"
#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using nlohmann::json;

// Sends the room's chunk, blob, tag, usage and file requests to a server process over HTTP and
// compares status codes and JSON answers. The fixture seeds one room with two agents, then opens
// its own store handle on the server's data directory, so that chunk() can put content in and
// rows() can count what a request left behind. Content builds up in a fixed order: chunks, then a
// blob that lists them, then a tag or file version that names the blob. Requests made with as()
// start from the room's route and carry the named agent's token.
class ContentApi : public ::testing::Test {
 protected:
  ContentApi() {
    slug_ = SeedRoom(server_, "Content");
    // The map holds finished header values, not bare tokens, so an entry can go straight into a
    // header list.
    for (const char* name : {"alice", "bob"}) tokens_[name] = Bearer(JoinAgent(server_, slug_, name));
    store_ = store::Store::Open(server_.dataDir() + "/data", int64_t{1} << 30, store::Limits{});
  }

  // The path goes into the URL as given, so callers percent-encode it themselves, as in
  // "files/notes/a%20b.txt". An agent that never joined makes at() throw instead of sending an
  // empty token.
  HttpResult as(const std::string& agent, const std::string& method, const std::string& path,
                const std::string& body = "") {
    return server_.call(method, "/v1/r/" + slug_ + "/" + path, body, {tokens_.at(agent)});
  }
  HttpResult as(const std::string& agent, const std::string& method, const std::string& path, const json& body) {
    return as(agent, method, path, body.dump());
  }

  // Stores the chunk for the room; gives its address.
  std::string chunk(const std::string& body) {
    store::Caller caller;
    caller.RoomID = store::RoomBySlug(*store_, slug_).ID;
    caller.Room = slug_;
    caller.Name = "alice";
    std::string sha = store::Sha256Hex(body);
    // The reader below is a const lambda, so its "already sent" state sits behind a pointer, which
    // copies of the lambda also share.
    auto done = std::make_shared<bool>(false);
    // The first call hands over the whole body and the next returns 0 to end it: for "abc" the
    // results are 3, then 0.
    store::PutChunk(*store_, caller, sha, [body, done](char* buf, size_t) -> size_t {
      if (*done) return 0;
      *done = true;
      std::copy_n(body.data(), body.size(), buf);
      return body.size();
    });
    return sha;
  }

  // The argument is pasted in after FROM, so it may carry a condition, as in "events WHERE kind
  // LIKE 'blob.%'". count(*) gives one row even for an empty table, so there is a value to
  // dereference.
  int64_t rows(const std::string& table) {
    return store_->Read([&](store::Q& q) { return *q.one<int64_t>("SELECT count(*) FROM " + table); });
  }

  // Members are destroyed in reverse order, so with the server declared first, the store handle
  // closes before the server object goes away.
  ServerProcess server_;
  std::string slug_;
  std::map<std::string, std::string> tokens_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(ContentApi, ChunkPresenceAnswersWithAStatusOnly) {
  std::string held = chunk("held");
  std::string upper = held;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    const char* what;
    std::string sha;
    std::vector<std::string> headers;
    long status;
  };
  // Both 401 cases ask for a chunk the room does hold, so only the sign-in can be the cause.
  const std::vector<Case> cases = {
      {"held", held, {tokens_.at("bob")}, 200},
      {"not held", store::Sha256Hex("other"), {tokens_.at("bob")}, 404},
      {"uppercase address", upper, {tokens_.at("bob")}, 404},
      {"no token", held, {}, 401},
      {"unknown token", held, {Bearer("kiv_" + std::string(43, 'x'))}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = server_.call("HEAD", "/v1/r/" + slug_ + "/chunks/" + c.sha, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ContentApi, BlobsTagsAndUsage) {
  std::string abc = chunk("abc"), def = chunk("def");
  std::string whole = store::Sha256Hex("abcdef");

  struct Case {
    const char* what;
    json body;
    long status;
    const char* code;
  };
  // Each case spoils one part of a request that would otherwise commit. "abc" and "def" make 6
  // bytes, so size 7 is bad_size; reversed, they still make 6 bytes but spell "defabc", so only
  // the hash is wrong.
  const std::vector<Case> cases = {
      {"no chunks", {{"sha", whole}, {"size", 6}}, 400, "bad_chunks"},
      {"chunk not uploaded", {{"sha", whole}, {"size", 6}, {"chunks", {abc, store::Sha256Hex("x")}}}, 400,
       "missing_chunks"},
      {"size one byte over", {{"sha", whole}, {"size", 7}, {"chunks", {abc, def}}}, 400, "bad_size"},
      {"wrong order", {{"sha", whole}, {"size", 6}, {"chunks", {def, abc}}}, 400, "bad_sha"},
      {"kind", {{"sha", whole}, {"size", 6}, {"chunks", {abc, def}}, {"kind", "zip"}}, 400, "bad_kind"},
      {"tag", {{"sha", whole}, {"size", 6}, {"chunks", {abc, def}}, {"tag", "a b"}}, 400, "bad_tag"},
      {"chunks of the wrong type", {{"sha", whole}, {"size", 6}, {"chunks", abc}}, 400, "bad_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = as("alice", "POST", "blobs", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["error"], c.code) << r.body;
    // Counting inside the loop ties a leftover blob, tag or event to the case that caused it.
    EXPECT_EQ(rows("blobs"), 0);
    EXPECT_EQ(rows("tags"), 0);
    EXPECT_EQ(rows("events WHERE kind LIKE 'blob.%'"), 0);
  }
  // Uses the "chunk not uploaded" case by its position, so cases added above it would shift the
  // index. The message shows only the first 12 digits of the address.
  auto missing = as("alice", "POST", "blobs", cases[1].body);
  EXPECT_EQ(missing.json()["message"], "chunk " + store::Sha256Hex("x").substr(0, 12) + " was not uploaded");

  auto made = as("alice", "POST", "blobs", json{{"sha", whole}, {"size", 6}, {"chunks", {abc, def}}, {"tag", "rel/v1"}});
  ASSERT_EQ(made.status, 201) << made.body;
  json blob = made.json();
  // The time can't be known beforehand, so it is copied from the answer itself; its type is
  // checked separately below.
  EXPECT_EQ(blob, json({{"sha", whole},
                        {"size", 6},
                        {"kind", "file"},
                        {"actor", "alice"},
                        {"ts", blob["ts"]},
                        {"tag", "rel/v1"}}));
  EXPECT_TRUE(blob["ts"].is_number_float());

  // A blob made of one chunk has that chunk's address. It uses "abc" a second time, which matters
  // for the usage figure at the end.
  auto tar = as("bob", "POST", "blobs", json{{"sha", abc}, {"size", 3}, {"chunks", {abc}}, {"kind", "tar"}, {"tag", "other"}});
  ASSERT_EQ(tar.status, 201) << tar.body;
  auto tags = as("bob", "GET", "tags").json()["tags"];
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0]["tag"], "other");
  EXPECT_EQ(tags[0]["kind"], "tar");
  EXPECT_EQ(tags[0]["actor"], "bob");
  EXPECT_FALSE(tags[0].contains("chunks"));
  auto rel = as("bob", "GET", "tags?prefix=rel%2F").json();
  ASSERT_EQ(rel["tags"].size(), 1u);
  EXPECT_EQ(rel["tags"][0]["sha"], whole);
  EXPECT_EQ(rel["tags"][0]["size"], 6);

  EXPECT_EQ(as("bob", "DELETE", "tags/rel/v1").json(), json({{"untagged", "rel/v1"}}));
  auto again = as("bob", "DELETE", "tags/rel/v1");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), json({{"error", "not_found"}, {"message", "no tag rel/v1"}}));
  EXPECT_EQ(as("bob", "GET", "tags?prefix=rel").json(), json({{"tags", json::array()}}));

  // The two blobs add up to 6 + 3 = 9 bytes, but usage is 6: the shared chunk "abc" counts once.
  // Removing the tag gave no bytes back.
  EXPECT_EQ(as("bob", "GET", "usage").json(),
            json({{"room", slug_}, {"used_bytes", 6}, {"quota_bytes", int64_t{1} << 30}}));
}

TEST_F(ContentApi, FileVersions) {
  std::string one = chunk("first content"), two = chunk("second");
  for (const auto& [sha, size] : {std::pair{one, 13}, std::pair{two, 6}})
    ASSERT_EQ(as("alice", "POST", "blobs", json{{"sha", sha}, {"size", size}, {"chunks", {sha}}}).status, 201);

  const json no_sha = {{"error", "bad_json"}, {"message", R"(send {"sha": <blob sha256>, "base": <version or null>})"}};
  // An empty sha is refused just like a missing one, even when a base is given.
  for (const json& body : {json::object(), json{{"sha", ""}, {"base", 1}}}) {
    SCOPED_TRACE(body.dump());
    // Refused before the path is looked at.
    auto r = as("alice", "PUT", "files/.ssh/id_rsa", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json(), no_sha);
  }
  // The blob exists here, so the refusal is about the path alone.
  auto secret = as("alice", "PUT", "files/conf/.env", json{{"sha", one}});
  EXPECT_EQ(secret.status, 400);
  EXPECT_EQ(secret.json()["error"], "looks_secret");
  auto unknown = as("alice", "PUT", "files/x", json{{"sha", store::Sha256Hex("never")}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["message"], "no blob " + store::Sha256Hex("never") + "; upload it first");

  auto v1 = as("alice", "PUT", "files/notes/a%20b.txt", json{{"sha", one}, {"message", "first"}});
  ASSERT_EQ(v1.status, 200) << v1.body;
  EXPECT_EQ(v1.json(), json({{"path", "notes/a b.txt"},
                             {"version", 1},
                             {"sha", one},
                             {"size", 13},
                             {"actor", "alice"},
                             {"ts", v1.json()["ts"]},
                             {"message", "first"}}));
  // A write without a base claims that the file is new. The answer names the current version and
  // its author, which is what the caller needs to retry with base 1.
  auto conflict = as("bob", "PUT", "files/notes/a%20b.txt", json{{"sha", two}});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.json(), json({{"error", "conflict"},
                                   {"message", "notes/a b.txt exists at v1 (by alice); pass its version as the base, or force"},
                                   {"version", 1},
                                   {"actor", "alice"}}));
  EXPECT_EQ(as("bob", "PUT", "files/notes/a%20b.txt", json{{"sha", two}, {"base", 1}}).json()["version"], 2);

  EXPECT_EQ(as("alice", "GET", "files/notes/a%20b.txt").json()["sha"], two);
  EXPECT_EQ(as("alice", "GET", "files/notes/a%20b.txt?version=1").json()["sha"], one);
  // History runs newest first, so a limit of 1 gives version 2, not version 1.
  auto history = as("alice", "GET", "files/notes/a%20b.txt?history=1&limit=1").json();
  ASSERT_EQ(history["history"].size(), 1u);
  EXPECT_EQ(history["history"][0]["version"], 2);

  auto bare = as("alice", "DELETE", "files/notes/a%20b.txt");
  EXPECT_EQ(bare.status, 409);
  EXPECT_EQ(bare.json()["message"], "pass the version you delete as the base, or force");
  auto stale = as("alice", "DELETE", "files/notes/a%20b.txt?base=1");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["version"], 2);
  EXPECT_EQ(stale.json()["actor"], "bob");
  // A deletion is a version of its own: the number goes up to 3 while sha and size become null.
  // The "+" in the query arrives as a space.
  auto marker = as("alice", "DELETE", "files/notes/a%20b.txt?base=2&message=clean+up");
  ASSERT_EQ(marker.status, 200) << marker.body;
  EXPECT_EQ(marker.json()["version"], 3);
  EXPECT_EQ(marker.json()["sha"], nullptr);
  EXPECT_EQ(marker.json()["size"], nullptr);
  EXPECT_EQ(marker.json()["message"], "clean up");

  auto gone = as("bob", "GET", "files/notes/a%20b.txt");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json(), json({{"error", "not_found"}, {"message", "no file notes/a b.txt"}}));
  EXPECT_EQ(as("bob", "GET", "files").json(), json({{"files", json::array()}}));
  auto listed = as("bob", "GET", "files?prefix=notes/&deleted=1").json()["files"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["version"], 3);
  EXPECT_EQ(listed[0]["sha"], nullptr);
  // Only deleted=1 is expected to bring the marker into the list; deleted=true leaves it out.
  EXPECT_EQ(as("bob", "GET", "files?deleted=true").json()["files"], json::array());
  // Force skips the version check but not the need for a live file. No second marker is written,
  // so the next write is version 4, not 5.
  EXPECT_EQ(as("bob", "DELETE", "files/notes/a%20b.txt?force=1").status, 404);

  // After the deletion a write without base continues the numbering.
  EXPECT_EQ(as("bob", "PUT", "files/notes/a%20b.txt", json{{"sha", one}}).json()["version"], 4);
}

}  // namespace
}  // namespace kiv::testkit
