// The real client binary against the real server: files put, got, listed, compared and removed;
// which chunks travel; downloads that must not replace anything unless they are whole and right.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/sha256.hpp"
#include "client/fake_server.hpp"
#include "integration/client_room.hpp"
#include "store/store.hpp"

namespace kiv::testkit {
namespace {

constexpr size_t kChunk = 8388608;
const std::string kClock = "(\\d\\d-\\d\\d )?\\d\\d:\\d\\dZ";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ClientFiles : public ClientRoom {
 protected:
  void SetUp() override {
    ClientRoom::SetUp();
    join(ann_, "ann");
  }

  std::string at(const std::string& name) const { return work_.path() + "/" + name; }
  CliResult ann(const std::vector<std::string>& args) const { return ann_.runIn(work_.path(), args); }

  // Requests of this room the server has logged so far, e.g. "PUT", "chunks/".
  size_t logged(const std::string& method, const std::string& route) const {
    return count(server_->log(), method + " /v1/r/" + slug_ + "/" + route);
  }

  // The sizes of a blob's chunks in order, "8388608,1", from the server's database.
  std::string chunkSizes(const std::string& content) const {
    auto st = store::Store::Open(server_->dataDir() + "/data", int64_t{1} << 30, store::Limits{});
    return st->Read([&](store::Q& q) {
      return q.one<std::string>(
                  "SELECT group_concat(size, ',') FROM (SELECT c.size FROM blobs b, json_each(b.chunks) j "
                  "JOIN chunks c ON c.room_id = b.room_id AND c.sha = j.value WHERE b.sha = ? ORDER BY j.key)",
                  Sha256Hex(content))
          .value_or("");
    });
  }

  std::string chunkFile(const std::string& chunk) const {
    std::string sha = Sha256Hex(chunk);
    return server_->dataDir() + "/data/chunks/" + sha.substr(0, 2) + "/" + sha;
  }

  Machine ann_;
  TempDir work_;
};

TEST_F(ClientFiles, ChunkBoundariesRoundTrip) {
  struct Case {
    std::string name;
    size_t size;
    std::string printed;
    std::string chunks;
  } cases[] = {
      {"empty.bin", 0, "empty.bin v1 (0 B)\n", "0"},
      {"exact.bin", kChunk, "exact.bin v1 (8.0 MB)\n", "8388608"},
      {"over.bin", kChunk + 1, "over.bin v1 (8.0 MB)\n", "8388608,1"},
  };
  Machine bob;
  join(bob, "bob");
  TempDir elsewhere;
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = PseudoRandom(c.size, seed++);
    spill(at(c.name), content);
    size_t sent_before = logged("PUT", "chunks/");
    CliResult put = ann({"put", c.name});
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(put.out, c.printed);
    EXPECT_EQ(put.err, "");
    EXPECT_EQ(chunkSizes(content), c.chunks);
    EXPECT_EQ(logged("PUT", "chunks/") - sent_before, count(c.chunks, ",") + 1);

    CliResult got = bob.runIn(elsewhere.path(), {"get", c.name});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, c.name + " v1 -> " + c.name + "\n");
    EXPECT_TRUE(slurp(elsewhere.path() + "/" + c.name) == content);
    EXPECT_FALSE(exists(elsewhere.path() + "/" + c.name + ".kivpart"));
  }
}

TEST_F(ClientFiles, UnchangedContentIsNeverSentTwiceAndAChangeSendsOnlyItsChunk) {
  std::string content = PseudoRandom(2 * kChunk + 100, 11);
  spill(at("data/big.bin"), content);
  EXPECT_EQ(ann({"put", "data/big.bin", "-m", "first"}).out, "data/big.bin v1 (16.0 MB)\n");
  EXPECT_EQ(logged("PUT", "chunks/"), 3u);
  // One exchange at a time, in the blob's order: each chunk is asked for, then sent.
  std::vector<std::string> exchanges, want;
  std::regex chunk_line("(HEAD|PUT) /v1/r/" + slug_ + "/chunks/([0-9a-f]{64}) ");
  std::string log = server_->log();
  for (std::sregex_iterator it(log.begin(), log.end(), chunk_line), end; it != end; ++it) {
    exchanges.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  for (size_t at = 0; at < content.size(); at += kChunk) {
    std::string sha = Sha256Hex(content.substr(at, kChunk));
    want.push_back("HEAD " + sha);
    want.push_back("PUT " + sha);
  }
  EXPECT_EQ(exchanges, want);

  // Again: three questions, no chunk sent; the remembered version is the base of the write.
  size_t asked = logged("HEAD", "chunks/");
  CliResult again = ann({"put", "data/big.bin", "-m", "same again"});
  EXPECT_EQ(again.out, "data/big.bin v2 (16.0 MB)\n") << again.err;
  EXPECT_EQ(logged("PUT", "chunks/"), 3u);
  EXPECT_EQ(logged("HEAD", "chunks/") - asked, 3u);

  // One byte in the middle chunk changed in place: that chunk alone goes out.
  content[kChunk + 5] ^= 0x5a;
  spill(at("data/big.bin"), content);
  EXPECT_EQ(ann({"put", "data/big.bin"}).out, "data/big.bin v3 (16.0 MB)\n");
  EXPECT_EQ(logged("PUT", "chunks/"), 4u);
  EXPECT_EQ(logged("PUT", "chunks/" + Sha256Hex(content.substr(kChunk, kChunk))), 1u);

  TempDir elsewhere;
  Machine bob;
  join(bob, "bob");
  EXPECT_EQ(bob.runIn(elsewhere.path(), {"get", "data/big.bin", "-o", "copy.bin"}).out,
            "data/big.bin v3 -> copy.bin\n");
  EXPECT_TRUE(slurp(elsewhere.path() + "/copy.bin") == content);
}

TEST_F(ClientFiles, GetNeverOverwritesADifferentFileUnasked) {
  spill(at("notes.txt"), "v1 text\n");
  ann({"put", "notes.txt"});
  Machine bob;
  join(bob, "bob");
  TempDir mine;
  std::string local = mine.path() + "/notes.txt";

  spill(local, "my own notes\n");
  CliResult refused = bob.runIn(mine.path(), {"get", "notes.txt"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: notes.txt exists and differs; pass --force to overwrite or -o another path\n");
  EXPECT_EQ(slurp(local), "my own notes\n");

  CliResult elsewhere = bob.runIn(mine.path(), {"get", "notes.txt", "-o", "sub/theirs.txt"});
  EXPECT_EQ(elsewhere.out, "notes.txt v1 -> sub/theirs.txt\n");
  EXPECT_EQ(slurp(mine.path() + "/sub/theirs.txt"), "v1 text\n");
  EXPECT_EQ(bob.runIn(mine.path(), {"get", "notes.txt", "-o", "-"}).out, "v1 text\n");

  CliResult forced = bob.runIn(mine.path(), {"get", "notes.txt", "--force"});
  EXPECT_EQ(forced.out, "notes.txt v1 -> notes.txt\n") << forced.err;
  EXPECT_EQ(slurp(local), "v1 text\n");
  // The same content again needs no force.
  EXPECT_EQ(bob.runIn(mine.path(), {"get", "notes.txt"}).status, 0);

  // Bob read v1, so his write is based on it; Ann's remembered v1 is stale afterwards.
  spill(local, "bob's v2\n");
  EXPECT_EQ(bob.runIn(mine.path(), {"put", "notes.txt", "-m", "bob edits"}).out, "notes.txt v2 (9 B)\n");
  spill(at("notes.txt"), "ann's v2\n");
  CliResult stale = ann({"put", "notes.txt"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.err,
            "error: notes.txt is at v2 (by bob), not v1. Read the current version (kiv get notes.txt), merge your "
            "change, then write with --base 2; or --force\n");

  // An old version is read without moving the remembered one.
  CliResult old = ann({"get", "notes.txt", "--version", "1", "-o", "old.txt"});
  EXPECT_EQ(old.out, "notes.txt v1 -> old.txt\n");
  EXPECT_EQ(ann({"put", "notes.txt"}).status, 1);
  EXPECT_EQ(ann({"put", "notes.txt", "--base", "2"}).out, "notes.txt v3 (9 B)\n");

  // A removal without the current version is answered with the same hint.
  CliResult rm = bob.run({"rm", "notes.txt"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_EQ(rm.err,
            "error: notes.txt is at v3 (by ann), not v2. Read the current version (kiv history notes.txt), merge "
            "your change, then write with --base 3; or --force\n");
  EXPECT_EQ(bob.run({"rm", "notes.txt", "--base", "3", "-m", "gone"}).out, "notes.txt deleted (v4)\n");
  CliResult gone = bob.run({"get", "notes.txt"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "error: not_found: no file notes.txt\n");
}

TEST_F(ClientFiles, CorruptOrTruncatedDownloadsLeaveNothingBehind) {
  std::string content = PseudoRandom(kChunk + 5000, 21);
  spill(at("blob.bin"), content);
  ASSERT_EQ(ann({"put", "blob.bin"}).status, 0);
  std::string tail = chunkFile(content.substr(kChunk));
  std::string good_tail = slurp(tail);
  TempDir mine;
  std::string dest = mine.path() + "/blob.bin";
  std::string kept = mine.path() + "/kept.bin";
  spill(kept, "a good file\n");

  struct Case {
    std::string name;
    std::string tail;
    std::string error;
  } cases[] = {
      {"corrupt", std::string(good_tail).replace(10, 3, "xyz"), "error: the download did not match its sha256\n"},
      {"truncated", good_tail.substr(0, 1000), "error: the download broke off: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spill(tail, c.tail);
    CliResult fresh = ann_.run({"get", "blob.bin", "-o", dest});
    EXPECT_EQ(fresh.status, 1);
    EXPECT_EQ(fresh.err.substr(0, c.error.size()), c.error) << fresh.err;
    EXPECT_FALSE(exists(dest));
    EXPECT_FALSE(exists(dest + ".kivpart"));

    CliResult over = ann_.run({"get", "blob.bin", "-o", kept, "--force"});
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(slurp(kept), "a good file\n");
    EXPECT_FALSE(exists(kept + ".kivpart"));
    EXPECT_EQ(ann_.run({"get", "blob.bin", "-o", "-"}).status, 1);
  }
  spill(tail, good_tail);
  EXPECT_EQ(ann_.run({"get", "blob.bin", "-o", dest}).status, 0);
  EXPECT_TRUE(slurp(dest) == content);
}

TEST_F(ClientFiles, SecretsAreRefusedBeforeAnyRequest) {
  spill(at(".env"), "API_URL=http://localhost\n");
  spill(at("config/.ssh/id_ed25519"), "not really a key\n");
  spill(at("plain.txt"), "nothing secret\n");
  spill(at("deploy.pem.txt"), "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n");
  struct Case {
    std::vector<std::string> args;
    std::string refused;
  } cases[] = {
      {{"put", ".env"}, ".env"},
      {{"put", "config/.ssh/id_ed25519"}, "config/.ssh/id_ed25519"},
      {{"put", "plain.txt", "keys/.ssh/plain.txt"}, "plain.txt"},
      {{"put", "plain.txt", ".env"}, "plain.txt"},
      {{"put", "deploy.pem.txt"}, "deploy.pem.txt"},
  };
  size_t requests = count(server_->log(), "/v1/r/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    CliResult r = ann(c.args);
    EXPECT_EQ(r.status, 1);
    std::string prefix = "error: refused " + c.refused + ": ";
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
    EXPECT_GT(r.err.size(), prefix.size() + 1) << r.err;
  }
  EXPECT_EQ(count(server_->log(), "/v1/r/"), requests);
  EXPECT_EQ(CountRows(*server_, "chunks"), 0);
}

TEST_F(ClientFiles, BadInputEndsWithTheMessageAndChangesNothing) {
  spill(at("sub/inner.txt"), "inner\n");
  spill(at("outside.txt"), "outside\n");
  struct Case {
    std::string cwd;  // under the work folder
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"", {"put", "missing.txt"}, "error: no file missing.txt\n"},
      {"", {"put", "sub"}, "error: no file sub\n"},
      {"", {"put", "outside.txt", "--base", "two"}, "error: --base must be a number\n"},
      {"sub", {"put", "../outside.txt"}, "error: give the remote path for a file outside this folder: kiv put <file> <remote path>\n"},
      {"sub", {"put", at("outside.txt")}, "error: give the remote path for a file outside this folder: kiv put <file> <remote path>\n"},
      {"", {"put", "/proc/self/mem", "mem.bin"}, "error: read /proc/self/mem: Input/output error\n"},
      {"", {"rm", "outside.txt", "--base", "x1"}, "error: --base must be a number\n"},
      {"", {"rm", "never.txt", "--force"}, "error: not_found: no file never.txt\n"},
      {"", {"get", "never.txt"}, "error: not_found: no file never.txt\n"},
      {"", {"diff", "never.txt"}, "error: not_found: no file never.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    CliResult r = ann_.runIn(at(c.cwd), c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(CountRows(*server_, "files"), 0);
  EXPECT_FALSE(exists(at("never.txt")));

  // With a remote path, a file outside the folder is welcome.
  CliResult named = ann_.runIn(at("sub"), {"put", "../outside.txt", "/shared/outside.txt/"});
  EXPECT_EQ(named.out, "shared/outside.txt v1 (8 B)\n") << named.err;
  CliResult one = ann({"diff", "shared/outside.txt"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err, "error: shared/outside.txt has one version; compare it with a local file: --local <file>\n");
  CliResult no_local = ann({"diff", "shared/outside.txt", "--local", "nowhere.txt"});
  EXPECT_EQ(no_local.status, 1);
  EXPECT_EQ(no_local.err, "error: open nowhere.txt: No such file or directory\n");
}

// URL rules resolve "." and ".." away, so such a path would address another route (a put of
// ../../etc/passwd reached /v1/etc/passwd): it is refused before the first request.
TEST_F(ClientFiles, BadRemotePathsAreRefusedBeforeAnyRequest) {
  spill(at("file.txt"), "content\n");
  spill(at("folder/a.txt"), "a\n");
  const std::string dots = "\": \".\" and \"..\" segments are not allowed\n";
  const std::string empty = "\": a room path has no empty segments\n";
  const std::string rule = "\": relative, letters, digits and ._@=+,- / only\n";
  spill(at("odd?.txt"), "odd\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"put", "file.txt", "../../etc/passwd"}, "error: bad path \"../../etc/passwd" + dots},
      {{"put", "file.txt", "a/./b.txt"}, "error: bad path \"a/./b.txt" + dots},
      {{"put", "file.txt", "notes/.."}, "error: bad path \"notes/.." + dots},
      {{"put", "file.txt", "./file.txt"}, "error: bad path \"./file.txt" + dots},
      {{"put", "file.txt", "a\\..\\b"}, "error: bad path \"a\\\\..\\\\b" + dots},
      {{"put", "file.txt", "a//b.txt"}, "error: bad path \"a//b.txt" + empty},
      {{"put", "file.txt", "/"}, "error: bad path \"/" + empty},
      // Outside the room's path rule: refused in the server's words, before the upload.
      {{"put", "file.txt", "notes (1).txt"}, "error: invalid path \"notes (1).txt" + rule},
      {{"put", "file.txt", " lead.txt"}, "error: invalid path \" lead.txt" + rule},
      {{"put", "odd?.txt"}, "error: invalid path \"odd?.txt" + rule},
      {{"get", "../file.txt"}, "error: bad path \"../file.txt" + dots},
      {{"get", "a/../file.txt", "-o", "-"}, "error: bad path \"a/../file.txt" + dots},
      {{"history", "./file.txt"}, "error: bad path \"./file.txt" + dots},
      {{"diff", "x/..", "--local", "file.txt"}, "error: bad path \"x/.." + dots},
      {{"rm", "../file.txt", "--force"}, "error: bad path \"../file.txt" + dots},
      {{"sync", "folder", "--remote", "up/../../elsewhere"}, "error: bad path \"up/../../elsewhere" + dots},
      {{"sync", "folder", "--remote", "a//b"}, "error: bad path \"a//b" + empty},
  };
  size_t requests = count(server_->log(), "/v1/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    CliResult r = ann(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Any other route with such a segment is refused as well.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"blob", "get", "../../x", "-o", at("out")}, {"thread", ".."}, {"doc", "get", "a/../../b"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    CliResult r = ann(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("error: bad path ", 0), 0u) << r.err;
  }
  EXPECT_EQ(count(server_->log(), "/v1/"), requests);
  EXPECT_EQ(CountRows(*server_, "chunks"), 0);
  EXPECT_EQ(CountRows(*server_, "files"), 0);
  EXPECT_FALSE(exists(at("folder/.kiv")));
}

TEST_F(ClientFiles, ListHistoryAndDiff) {
  EXPECT_EQ(ann({"ls"}).out, "no files\n");
  spill(at("src/app.py"), "def main():\n    return 1\n");
  ann({"put", "src/app.py", "-m", "first cut"});
  spill(at("src/app.py"), "def main():\n    return 2\n");
  ann({"put", "src/app.py", "-m", "second"});
  spill(at("README"), "hello\n");
  ann({"put", "README"});

  CliResult ls = ann({"ls"});
  EXPECT_TRUE(std::regex_match(ls.out, std::regex("README {45}v1 {10}6 B ann {18}\\d+s ago\n"
                                                  "src/app.py {41}v2 {9}25 B ann {18}\\d+s ago\n")))
      << ls.out;
  CliResult prefixed = ann({"ls", "src/", "--json"});
  auto list = nlohmann::json::parse(prefixed.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], "src/app.py");
  EXPECT_EQ(list[0]["version"], 2);
  EXPECT_EQ(list[0]["sha"], Sha256Hex("def main():\n    return 2\n"));
  EXPECT_EQ(list[0]["size"], 25);
  EXPECT_EQ(list[0]["actor"], "ann");
  EXPECT_EQ(list[0]["message"], "second");

  ann({"rm", "README"});
  CliResult history = ann({"history", "README"});
  EXPECT_TRUE(std::regex_match(history.out, std::regex("v2 {4}ann {18}" + kClock + " {3}deleted  \n"
                                                       "v1 {4}ann {18}" + kClock + " {7}6 B  \n")))
      << history.out;
  auto versions = nlohmann::json::parse(ann({"history", "README", "--json"}).out);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["sha"], nullptr);
  EXPECT_EQ(versions[0]["size"], nullptr);
  EXPECT_EQ(ann({"ls"}).out.find("README"), std::string::npos);

  std::string change = "--- src/app.py v1\n+++ src/app.py v2\n@@ -1,2 +1,2 @@\n def main():\n-    return 1\n+    return 2\n";
  EXPECT_EQ(ann({"diff", "src/app.py"}).out, change);
  EXPECT_EQ(ann({"diff", "src/app.py", "1", "2"}).out, change);
  EXPECT_EQ(ann({"diff", "src/app.py", "v1"}).out, change);
  EXPECT_EQ(ann({"diff", "src/app.py", "2", "2"}).out, "identical\n");
  spill(at("mine.py"), "def main():\n    return 3\n");
  EXPECT_EQ(ann({"diff", "src/app.py", "--local", "mine.py"}).out,
            "--- src/app.py v2\n+++ mine.py\n@@ -1,2 +1,2 @@\n def main():\n-    return 2\n+    return 3\n");
  EXPECT_EQ(ann({"diff", "src/app.py", "1", "--local", "mine.py"}).out.substr(0, 18), "--- src/app.py v1\n");

  // Notebooks compare as cell text: outputs and metadata do not show.
  spill(at("nb.ipynb"), R"({"cells": [{"cell_type": "code", "id": "k1", "source": ["x = 1\n"], "outputs": []}],
                           "metadata": {"run": 1}})");
  ann({"put", "nb.ipynb"});
  spill(at("nb.ipynb"), R"({"cells": [{"cell_type": "code", "id": "k1", "source": ["x = 2\n"], "outputs": [1]}],
                           "metadata": {"run": 2}})");
  ann({"put", "nb.ipynb"});
  EXPECT_EQ(ann({"diff", "nb.ipynb"}).out,
            "--- nb.ipynb v1\n+++ nb.ipynb v2\n@@ -1,2 +1,2 @@\n ### cell 0 [code] k1\n-x = 1\n+x = 2\n");
}

// Reads the server's log until the line shows up or the time is over.
bool waitForLog(const ServerProcess& server, const std::string& line, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.log().find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST_F(ClientFiles, AServerThatGoesAwayMidUploadLeavesNoVersion) {
  std::string content = PseudoRandom(12 * kChunk, 31);
  spill(at("large.bin"), content);
  CliResult put;
  std::thread client([&] { put = ann({"put", "large.bin"}); });
  bool started = waitForLog(*server_, "PUT /v1/r/" + slug_ + "/chunks/", std::chrono::seconds(60));
  ::kill(server_->pid(), SIGKILL);
  client.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(put.status, 1);
  EXPECT_EQ(put.out, "");
  EXPECT_EQ(put.err.rfind("error: unreachable: " + server_->url(), 0), 0u) << put.err;
  auto st = store::Store::Open(server_->dataDir() + "/data", int64_t{1} << 30, store::Limits{});
  EXPECT_EQ(st->Read([](store::Q& q) { return *q.one<int64_t>("SELECT count(*) FROM files"); }), 0);
}

TEST_F(ClientFiles, ADownloadCutShortReplacesNothing) {
  std::string content = "the whole content, of which only a part arrives";
  std::string sha = Sha256Hex(content);
  kiv::testing::FakeServer fake([&](const kiv::testing::Recorded& r) {
    if (r.target.rfind("/v1/r/lab/files/", 0) == 0) {
      return kiv::testing::Reply{200, nlohmann::json{{"path", "doc.txt"}, {"version", 4}, {"sha", sha},
                                                     {"size", content.size()}, {"actor", "bob"}, {"ts", 1}}
                                          .dump()};
    }
    return kiv::testing::Reply{200, content.substr(0, 10),
                               {{"X-Kiv-Sha256", sha},
                                {"X-Kiv-Kind", "file"},
                                {"Content-Length", std::to_string(content.size())}}};
  });
  Machine m;
  spill(m.configPath(), nlohmann::json{{"profiles", {{"p", {{"url", fake.url()}, {"room", "lab"}, {"agent", "me"},
                                                           {"token", "kiv_t"}}}}},
                                       {"default", "p"}}
                            .dump());
  TempDir mine;
  spill(mine.path() + "/doc.txt", "good old text\n");
  CliResult r = m.runIn(mine.path(), {"get", "doc.txt", "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, 38), "error: the download broke off: transfe") << r.err;
  EXPECT_EQ(slurp(mine.path() + "/doc.txt"), "good old text\n");
  EXPECT_FALSE(exists(mine.path() + "/doc.txt.kivpart"));
  // A broken body is not asked for again: what was written cannot be taken back.
  EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace
}  // namespace kiv::testkit
