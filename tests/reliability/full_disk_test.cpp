// A data folder, or a client's download folder, on a small file system that runs full: writes
// that cannot be stored are refused with 507 "disk_full" (the client fails with a message),
// reads keep working, nothing stored is damaged and no partial file stays behind; once space
// is freed, writes succeed again. The file systems are size-limited tmpfs mounts made by the
// test, which needs the right to mount (root, outside a restricted container).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/sha256.hpp"
#include "reliability/reliability.hpp"
#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A tmpfs of the given size mounted on a fresh folder; unmounted when it goes.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return dir_.path(); }

  // Writes a filler file until the file system refuses more; gives the bytes it took.
  int64_t fill() {
    std::string block(1 << 20, 'f');
    int64_t total = 0;
    FILE* out = std::fopen((path() + "/filler").c_str(), "ab");
    if (!out) return 0;
    std::setvbuf(out, nullptr, _IONBF, 0);
    for (size_t size = block.size(); size > 0; size /= 2)
      while (std::fwrite(block.data(), 1, size, out) == size) total += static_cast<int64_t>(size);
    std::fclose(out);
    return total;
  }
  void freeSpace() { fs::remove(path() + "/filler"); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

#define SKIP_UNLESS_MOUNTED(disk)                                                                   \
  if (!(disk).mounted())                                                                            \
  GTEST_SKIP() << "cannot mount a small tmpfs for this test (" << (disk).error()                    \
               << "): it needs root with the right to mount, which this machine or container lacks"

// One agent of a room on a server.
struct Agent {
  const ServerProcess* server;
  std::string slug;
  std::string token;
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& idempotency_key = "") const {
    std::vector<std::string> headers = {token};
    if (!idempotency_key.empty()) headers.push_back("Idempotency-Key: " + idempotency_key);
    return server->call(method, "/v1/r/" + slug + "/" + path, body, headers, 30000);
  }
  // Sends the content as two chunks and commits it as a blob with the tag; gives its address
  // ("" when any step was refused) and the last answer.
  std::pair<std::string, HttpResult> putBlob(const std::string& content, const std::string& tag) const {
    size_t half = content.size() / 2;
    std::vector<std::string> chunks;
    for (const auto& piece : {content.substr(0, half), content.substr(half)}) {
      std::string sha = Sha256Hex(piece);
      auto r = call("PUT", "chunks/" + sha, piece);
      if (r.status != 200) return {"", r};
      chunks.push_back(sha);
    }
    std::string sha = Sha256Hex(content);
    auto r = call("POST", "blobs", json{{"sha", sha}, {"size", content.size()}, {"chunks", chunks}, {"tag", tag}}.dump());
    return {r.status == 201 ? sha : "", r};
  }
};

// A refusal for want of space: 507 "disk_full", whatever was being stored.
void expectDiskFull(const HttpResult& r) {
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(r.json().value("error", ""), "disk_full") << r.body;
}

class FullDisk : public ::testing::Test {
 protected:
  void TearDown() override { server_.reset(); }  // before the disk goes

  void start() {
    server_ = std::make_unique<ServerProcess>(std::map<std::string, std::string>{{"KIV_DATA", disk_.path() + "/data"}});
    slug_ = SeedRoom(*server_, "Full");
    agent_ = Agent{server_.get(), slug_, Bearer(JoinAgent(*server_, slug_, "ann"))};
    JoinAgent(*server_, slug_, "bob");
  }

  // Everything answered as stored so far, read back exactly.
  void expectStored() {
    for (const auto& [id, body] : messages_) {
      auto r = agent_.call("GET", "messages/" + std::to_string(id));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.json().value("body", ""), body);
    }
    for (const auto& [version, data] : docs_) {
      auto r = agent_.call("GET", "docs/notes?version=" + std::to_string(version));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.json()["data"], data);
    }
    for (const auto& [tag, content] : blobs_) {
      auto r = agent_.call("GET", "blobs/" + tag);
      EXPECT_EQ(r.status, 200) << tag;
      EXPECT_TRUE(r.body == content) << tag << ": " << r.body.size() << " bytes";
    }
  }

  void sendMessage(const std::string& body, bool may_refuse) {
    auto r = agent_.call("POST", "messages", json{{"to", {"bob"}}, {"body", body}}.dump());
    if (r.status == 201) messages_[r.json()["id"].get<int64_t>()] = body;
    else if (may_refuse) expectDiskFull(r);
    else ADD_FAILURE() << r.status << " " << r.body;
  }

  // Gives the answer's status.
  long putDoc(const json& data) {
    auto r = agent_.call("PUT", "docs/notes", json{{"data", data}, {"force", true}}.dump());
    if (r.status == 200) docs_[r.json()["version"].get<int64_t>()] = data;
    return r.status;
  }

  SmallDisk disk_{"24m"};
  std::unique_ptr<ServerProcess> server_;
  std::string slug_;
  Agent agent_;
  std::map<int64_t, std::string> messages_;
  std::map<int64_t, json> docs_;
  std::map<std::string, std::string> blobs_;  // tag -> content
};

TEST_F(FullDisk, WritesAreRefusedReadsWorkAndWritesResumeOnceSpaceIsFreed) {
  SKIP_UNLESS_MOUNTED(disk_);
  start();
  sendMessage("before the disk filled", false);
  ASSERT_EQ(putDoc({{"v", 1}, {"text", std::string(5000, 'a')}}), 200);
  std::string before = PseudoRandom(700000, 1);
  ASSERT_NE(agent_.putBlob(before, "before").first, "");
  blobs_["before"] = before;
  ASSERT_EQ(agent_.call("PUT", "files/data.bin", json{{"sha", Sha256Hex(before)}}.dump()).status, 200);

  ASSERT_GT(disk_.fill(), 0);
  std::string big;

  {
    SCOPED_TRACE("a chunk on a full disk");
    std::string piece = PseudoRandom(300000, 2);
    expectDiskFull(agent_.call("PUT", "chunks/" + Sha256Hex(piece), piece));
    EXPECT_EQ(agent_.call("HEAD", "chunks/" + Sha256Hex(piece)).status, 404);
    EXPECT_EQ(TemporaryChunkFiles(server_->storeDir()), std::vector<std::string>{});
  }
  {
    // The log may reuse room it holds already, so a few rows may still fit; large docs soon do not.
    SCOPED_TRACE("docs on a full disk");
    long status = 200;
    for (int i = 0; i < 200 && status == 200; ++i) status = putDoc({{"v", i}, {"text", std::string(100000, 'b')}});
    EXPECT_EQ(status, 507);
    // The same with a key to retry by, as the client sends: the refusal is not kept for replay.
    big = json{{"data", {{"x", std::string(100000, 'c')}}}, {"force", true}}.dump();
    expectDiskFull(agent_.call("PUT", "docs/notes", big, "full-1"));
    expectDiskFull(agent_.call("PUT", "docs/notes", big, "full-1"));
    sendMessage("while the disk is full", true);
  }
  {
    SCOPED_TRACE("reads on a full disk");
    EXPECT_EQ(server_->call("GET", "/healthz").status, 200);
    expectStored();
    auto file = agent_.call("GET", "files/data.bin");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.json().value("sha", ""), Sha256Hex(before));
  }

  disk_.freeSpace();
  {
    SCOPED_TRACE("once space is freed");
    sendMessage("after space was freed", false);
    EXPECT_EQ(putDoc({{"v", "after"}}), 200);
    auto retried = agent_.call("PUT", "docs/notes", big, "full-1");
    EXPECT_EQ(retried.status, 200) << retried.body;
    if (retried.status == 200) docs_[retried.json()["version"].get<int64_t>()] = json::parse(big)["data"];
    std::string after = PseudoRandom(500000, 3);
    auto [sha, answer] = agent_.putBlob(after, "after");
    EXPECT_NE(sha, "") << answer.status << " " << answer.body;
    blobs_["after"] = after;
    expectStored();
  }

  {
    SCOPED_TRACE("after a restart");
    server_->stop();
    server_->start();
    expectStored();
    for (const auto& problem : CheckDataFolder(server_->storeDir())) ADD_FAILURE() << problem;
  }
  EXPECT_NE(server_->log().find("disk is full"), std::string::npos) << "the operator is told in the log";
}

// The client downloads into a full disk: it fails with a message and leaves no partial file.
TEST(FullDiskClient, DownloadsIntoAFullDiskFailAndLeaveNoPartialFile) {
  SmallDisk disk("1m");
  SKIP_UNLESS_MOUNTED(disk);
  ServerProcess server;
  std::string slug = SeedRoom(server, "Client full");
  Agent agent{&server, slug, Bearer(JoinAgent(server, slug, "ann"))};
  std::string content = PseudoRandom(3 << 20, 4);
  ASSERT_NE(agent.putBlob(content, "big").first, "");
  ASSERT_EQ(agent.call("PUT", "files/big.bin", json{{"sha", Sha256Hex(content)}}.dump()).status, 200);

  TempDir home;
  std::map<std::string, std::string> env = {{"KIV_CONFIG", home.path() + "/config.json"},
                                            {"KIV_CACHE", home.path() + "/cache"}};
  CliResult joined = RunKiv({"join", SeedJoinCode(server, slug, "cli"), "--url", server.url() + "/"}, env);
  ASSERT_EQ(joined.status, 0) << joined.err;

  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  std::string out = disk.path() + "/big.bin";
  for (const auto& c : std::vector<Case>{{"blob get", {"blob", "get", "big", "-o", out}},
                                         {"get", {"get", "big.bin", "-o", out}}}) {
    SCOPED_TRACE(c.name);
    CliResult r = RunKiv(c.args, env);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".kivpart"));
  }
  {
    SCOPED_TRACE("over an existing file");
    std::ofstream(out) << "the earlier content";
    CliResult r = RunKiv({"blob", "get", "big", "-o", out, "--force"}, env);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    std::ifstream in(out);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "the earlier content");
    EXPECT_FALSE(fs::exists(out + ".kivpart"));
  }
  {
    // A sync pulls through the same verified download: the file fails whole, and the manifest
    // does not claim it, so the next sync with room enough fetches it.
    SCOPED_TRACE("sync");
    ASSERT_EQ(agent.call("PUT", "files/shared/big.bin", json{{"sha", Sha256Hex(content)}}.dump()).status, 200);
    std::string folder = disk.path() + "/work";
    fs::create_directories(folder);
    CliResult r = RunKiv({"sync", folder, "--remote", "shared"}, env);
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("No space left on device"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(folder + "/big.bin"));
    EXPECT_FALSE(fs::exists(folder + "/big.bin.kivpart"));
    std::ifstream in(folder + "/.kiv/manifest.json");
    std::string manifest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(manifest.find("big.bin"), std::string::npos) << manifest;
  }
  // With room enough, the same download works.
  TempDir roomy;
  CliResult r = RunKiv({"blob", "get", "big", "-o", roomy.path() + "/big.bin"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace kiv::testkit
