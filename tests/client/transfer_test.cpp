// The uploader and the verified downloads against a scripted server: where chunks are cut, which
// chunks go out, what the commit says, and that a download replaces nothing until it matched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/sha256.hpp"
#include "client/transfer.hpp"
#include "scripted.hpp"

namespace kiv::client {
namespace {

// Bytes that differ with the seed and never repeat within a test's sizes.
std::string content(size_t size, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = random();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, size - i));
  }
  return out;
}

std::vector<std::string> expectedChunks(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size(); at += kChunkBytes) out.push_back(Sha256Hex(bytes.substr(at, kChunkBytes)));
  if (bytes.empty()) out.push_back(Sha256Hex(""));
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(ChunkCutter, CutsAtEveryMultipleOfTheChunkSize) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;  // the sizes the bytes are given in, repeated to the end
    std::vector<size_t> chunks;
  } cases[] = {
      {0, {1}, {0}},
      {1, {1}, {1}},
      {kChunkBytes, {kChunkBytes}, {kChunkBytes}},
      {kChunkBytes, {1000003}, {kChunkBytes}},
      {kChunkBytes + 1, {kChunkBytes + 1}, {kChunkBytes, 1}},
      {2 * kChunkBytes + 5, {3 * kChunkBytes}, {kChunkBytes, kChunkBytes, 5}},
      {2 * kChunkBytes + 5, {7, 4194304}, {kChunkBytes, kChunkBytes, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes in pieces of " << c.pieces[0]);
    std::string bytes = content(c.size, 7);
    ChunkCutter cutter;
    std::vector<ChunkCutter::Chunk> got;
    std::string_view rest = bytes;
    for (size_t i = 0; !rest.empty(); ++i) {
      std::string_view piece = rest.substr(0, c.pieces[i % c.pieces.size()]);
      rest.remove_prefix(piece.size());
      while (!piece.empty()) {
        piece.remove_prefix(cutter.take(piece));
        if (cutter.full()) got.push_back(cutter.cut());
      }
    }
    if (cutter.lastPending()) got.push_back(cutter.cut());
    std::vector<std::string> want = expectedChunks(bytes);
    ASSERT_EQ(got.size(), c.chunks.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].size, c.chunks[i]) << i;
      EXPECT_EQ(got[i].sha, want[i]) << i;
    }
    EXPECT_EQ(cutter.size(), static_cast<int64_t>(c.size));
    EXPECT_EQ(cutter.wholeSha(), Sha256Hex(bytes));
  }
}

// A room that holds some chunks already: HEAD answers from `held`, PUT adds to it.
class Room : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    routes_ = {{"POST /v1/r/lab/blobs", [](const Recorded& r) {
                  auto body = nlohmann::json::parse(r.body);
                  return Reply{201, nlohmann::json{{"sha", body["sha"]}, {"size", body["size"]}, {"kind", body["kind"]},
                                                   {"actor", "me"}}
                                        .dump()};
                }}};
    server_ = std::make_unique<FakeServer>([this](const Recorded& r) {
      std::string p = path(r);
      if (p.rfind("/v1/r/lab/chunks/", 0) == 0) {
        std::string sha = p.substr(p.rfind('/') + 1);
        std::lock_guard lock(mu_);
        if (r.method == "HEAD") return Reply{held_.count(sha) ? 200 : 404, ""};
        if (Sha256Hex(r.body) != sha) return Reply{400, R"({"error":"bad_sha","message":"no"})"};
        held_.insert(sha);
        return Reply{200, R"({"stored":true})"};
      }
      auto it = routes_.find(r.method + " " + p);
      if (it == routes_.end()) return Reply{404, R"({"error":"not_found","message":"no route"})"};
      return it->second(r);
    });
    useServer(server_->url());
  }
  void hold(const std::string& sha) {
    std::lock_guard lock(mu_);
    held_.insert(sha);
  }
  void forget() {
    std::lock_guard lock(mu_);
    held_.clear();
  }
  Client client() { return openClient(""); }
  // The chunk requests, as "HEAD <sha>" and "PUT <sha> <bytes>".
  std::vector<std::string> chunkCalls() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      std::string p = path(r);
      if (p.rfind("/v1/r/lab/chunks/", 0) != 0) continue;
      std::string call = r.method + " " + p.substr(p.rfind('/') + 1);
      if (r.method == "PUT") call += " " + std::to_string(r.body.size());
      out.push_back(call);
    }
    return out;
  }

  std::mutex mu_;
  std::set<std::string> held_;  // guarded by mu_
};

TEST_F(Room, EveryChunkIsAskedForAndOnlyMissingOnesAreSent) {
  std::string bytes = content(2 * kChunkBytes + 10, 3);
  std::vector<std::string> shas = expectedChunks(bytes);
  hold(shas[1]);
  Client c = client();
  Uploader up(c);
  // Pieces that straddle chunk boundaries, and one that holds a whole chunk and more.
  up.Write(std::string_view(bytes).substr(0, 100));
  up.Write(std::string_view(bytes).substr(100, kChunkBytes + 50));
  up.Write(std::string_view(bytes).substr(kChunkBytes + 150));
  BlobResult blob = up.finish("tar", "nightly");

  EXPECT_EQ(chunkCalls(), (std::vector<std::string>{"HEAD " + shas[0], "PUT " + shas[0] + " 8388608", "HEAD " + shas[1],
                                                    "HEAD " + shas[2], "PUT " + shas[2] + " 10"}));
  EXPECT_EQ(blob.sent, static_cast<int64_t>(kChunkBytes + 10));
  EXPECT_EQ(blob.sha, Sha256Hex(bytes));
  EXPECT_EQ(blob.size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(blob.kind, "tar");
  EXPECT_EQ(bodyOf("POST", "/v1/r/lab/blobs"),
            (nlohmann::json{{"sha", Sha256Hex(bytes)},
                            {"size", bytes.size()},
                            {"chunks", shas},
                            {"kind", "tar"},
                            {"tag", "nightly"}}));
  for (const auto& r : requests()) {
    if (r.method == "PUT") {
      EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    }
  }
}

TEST_F(Room, TheFileUploadSendsWhatTheStreamUploadSends) {
  std::string sizes_dir = dir_ + "/files";
  std::filesystem::create_directories(sizes_dir);
  for (size_t size : {size_t{0}, size_t{5}, kChunkBytes, kChunkBytes + 1, 3 * kChunkBytes - 1}) {
    SCOPED_TRACE(size);
    std::string bytes = content(size, static_cast<uint32_t>(size));
    std::string path = sizes_dir + "/f" + std::to_string(size);
    std::ofstream(path, std::ios::binary) << bytes;
    forget();
    Client c = client();
    size_t before = requests().size();
    BlobResult blob = uploadFile(c, path);
    std::vector<std::string> shas = expectedChunks(bytes);
    std::vector<std::string> want;
    for (size_t i = 0; i < shas.size(); ++i) {
      size_t n = std::min(kChunkBytes, bytes.size() - i * kChunkBytes);
      want.push_back("HEAD " + shas[i]);
      want.push_back("PUT " + shas[i] + " " + std::to_string(n));
    }
    // One exchange at a time, in the blob's order: each chunk's question, then the chunk.
    std::vector<std::string> calls = chunkCalls();
    calls.erase(calls.begin(), calls.end() - static_cast<std::ptrdiff_t>(want.size()));
    EXPECT_EQ(calls, want);
    EXPECT_EQ(blob.sha, Sha256Hex(bytes));
    EXPECT_EQ(blob.sent, static_cast<int64_t>(size));
    nlohmann::json commit = nlohmann::json::parse(requests().back().body);
    EXPECT_EQ(commit["chunks"], shas);
    EXPECT_EQ(commit["kind"], "file");
    EXPECT_EQ(commit["tag"], "");
    EXPECT_GT(requests().size(), before);

    // The same file again: every chunk is asked for and held, nothing is sent.
    size_t asked = chunkCalls().size();
    BlobResult again = uploadFile(c, path);
    EXPECT_EQ(again.sent, 0);
    EXPECT_EQ(again.sha, blob.sha);
    calls = chunkCalls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(asked));
    std::vector<std::string> heads;
    for (const auto& sha : shas) heads.push_back("HEAD " + sha);
    EXPECT_EQ(calls, heads);
  }
}

TEST_F(Room, ContentRepeatedWithinAFileIsSentOnce) {
  // Chunks A A B A: A is sent once; its later copies are asked for and found held.
  std::string a = content(kChunkBytes, 1), b = content(kChunkBytes, 2);
  std::string bytes = a + a + b + a;
  std::string path = dir_ + "/repeats";
  std::ofstream(path, std::ios::binary) << bytes;
  Client c = client();
  BlobResult blob = uploadFile(c, path);
  const std::string sa = Sha256Hex(a), sb = Sha256Hex(b);
  EXPECT_EQ(chunkCalls(), (std::vector<std::string>{"HEAD " + sa, "PUT " + sa + " 8388608", "HEAD " + sa,
                                                    "HEAD " + sb, "PUT " + sb + " 8388608", "HEAD " + sa}));
  EXPECT_EQ(blob.sent, static_cast<int64_t>(2 * kChunkBytes));
  EXPECT_EQ(nlohmann::json::parse(requests().back().body)["chunks"], (std::vector<std::string>{sa, sa, sb, sa}));
}

TEST_F(Room, ChunksOfAFileAreCompletedInTheBlobsOrder) {
  // The server follows the blob's digest as chunks complete: the next chunk begins only once the
  // one before it is stored, even when that one is slow to store.
  std::string bytes = content(4 * kChunkBytes, 9);
  std::vector<std::string> shas = expectedChunks(bytes);
  std::string path = dir_ + "/ordered";
  std::ofstream(path, std::ios::binary) << bytes;
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  server_ = std::make_unique<FakeServer>([&](const Recorded& r) {
    if (r.method == "HEAD") return Reply{404, ""};
    if (r.method != "PUT") return Reply{201, R"({"sha":"x","size":1,"kind":"file"})"};
    size_t index = std::find(shas.begin(), shas.end(), r.target.substr(r.target.rfind('/') + 1)) - shas.begin();
    {
      std::lock_guard lock(mu);
      seen.push_back("arrived " + std::to_string(index));
    }
    if (index % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(mu);
    seen.push_back("stored " + std::to_string(index));
    return Reply{200, R"({"stored":true})"};
  });
  useServer(server_->url());
  Client c = client();
  uploadFile(c, path);
  EXPECT_EQ(seen, (std::vector<std::string>{"arrived 0", "stored 0", "arrived 1", "stored 1", "arrived 2", "stored 2",
                                            "arrived 3", "stored 3"}));
}

TEST_F(Room, AFailedChunkEndsTheFileUploadWithoutACommit) {
  std::string bytes = content(4 * kChunkBytes, 7);
  std::vector<std::string> shas = expectedChunks(bytes);
  std::string path = dir_ + "/refused";
  std::ofstream(path, std::ios::binary) << bytes;
  server_ = std::make_unique<FakeServer>([&shas](const Recorded& r) {
    if (r.method == "HEAD") return Reply{404, ""};
    if (r.target.ends_with(shas[1])) return Reply{507, R"({"error":"over_quota","message":"full"})"};
    return Reply{200, R"({"stored":true})"};
  });
  useServer(server_->url());
  Client c = client();
  try {
    uploadFile(c, path);
    FAIL() << "the upload went on";
  } catch (const KivError& e) {
    EXPECT_EQ(e.status(), 507);
    EXPECT_EQ(e.code(), "over_quota");
  }
  for (const auto& r : requests()) EXPECT_EQ(r.target.find("/blobs"), std::string::npos) << r.target;
}

TEST_F(Room, AnUnexpectedAnswerToTheQuestionEndsTheUpload) {
  server_ = std::make_unique<FakeServer>([](const Recorded& r) {
    if (r.method == "HEAD") return Reply{403, ""};
    return Reply{500, R"({"error":"internal","message":"must not be asked"})"};
  });
  useServer(server_->url());
  Client c = client();
  Uploader up(c);
  try {
    up.Write(content(kChunkBytes, 1));
    FAIL() << "the upload went on";
  } catch (const KivError& e) {
    EXPECT_EQ(e.status(), 403);
  }
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].method, "HEAD");
}

TEST_F(Room, AFileThatCannotBeReadSendsNothing) {
  Client c = client();
  std::string missing = dir_ + "/missing";
  EXPECT_THROW(
      {
        try {
          uploadFile(c, missing);
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "open " + missing + ": No such file or directory");
          throw;
        }
      },
      std::runtime_error);
  // A file whose reads fail even for the superuser.
  EXPECT_THROW(uploadFile(c, "/proc/self/mem"), std::runtime_error);
  EXPECT_TRUE(requests().empty());
}

// A scripted blob download: the content with the digest header as given.
class Downloads : public Commands {
 protected:
  void answer(const std::string& body, const std::string& sha) {
    serve({{"GET /v1/r/lab/blobs/" + Sha256Hex("right"), [body, sha](const Recorded&) {
              return Reply{200, body, {{"X-Kiv-Sha256", sha}, {"X-Kiv-Kind", "tar"}}};
            }}});
  }
  std::string ref() const { return Sha256Hex("right"); }
};

TEST_F(Downloads, AMatchingBodyReplacesTheDestinationAndCreatesItsFolders) {
  answer("right", Sha256Hex("right"));
  Client c = openClient("");
  std::string dest = dir_ + "/deep/er/file.txt";
  EXPECT_EQ(download(c, ref(), dest), "tar");
  EXPECT_EQ(readAll(dest), "right");
  EXPECT_FALSE(exists(dest + ".kivpart"));
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/deep/er").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

  std::ofstream(dest) << "old content";
  download(c, ref(), dest);
  EXPECT_EQ(readAll(dest), "right");
  EXPECT_EQ(readBlob(c, ref()), "right");
}

TEST_F(Downloads, AMismatchLeavesTheOldFileAndNoPartFile) {
  struct Case {
    std::string body;
    std::string header;
  } cases[] = {{"wrong", Sha256Hex("right")}, {"right", Sha256Hex("wrong")}, {"right", ""}, {"", Sha256Hex("right")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.header);
    answer(c.body, c.header);
    Client client = openClient("");
    std::string dest = dir_ + "/kept.txt";
    std::ofstream(dest) << "good";
    try {
      download(client, ref(), dest);
      ADD_FAILURE() << "the download was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "the download did not match its sha256");
    }
    EXPECT_EQ(readAll(dest), "good");
    EXPECT_FALSE(exists(dest + ".kivpart"));
    std::string fresh = dir_ + "/fresh/new.txt";
    EXPECT_THROW(download(client, ref(), fresh), std::runtime_error);
    EXPECT_FALSE(exists(fresh));
    EXPECT_FALSE(exists(fresh + ".kivpart"));
    EXPECT_THROW(readBlob(client, ref()), std::runtime_error);
  }
}

TEST_F(Downloads, ARefusedDownloadCreatesNothing) {
  serve({});
  Client c = openClient("");
  std::string dest = dir_ + "/none/file";
  EXPECT_THROW(download(c, ref(), dest), KivError);
  EXPECT_FALSE(exists(dir_ + "/none"));
}

TEST(FileSHA, HashesTheWholeFile) {
  char pattern[] = "/tmp/kiv-filesha-XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  std::string bytes = content(3 * 1048576 + 17, 9);
  std::ofstream(dir + "/f", std::ios::binary) << bytes;
  std::ofstream(dir + "/empty").flush();
  EXPECT_EQ(fileSHA(dir + "/f"), Sha256Hex(bytes));
  EXPECT_EQ(fileSHA(dir + "/empty"), Sha256Hex(""));
  EXPECT_THROW(fileSHA(dir + "/missing"), std::runtime_error);
  std::filesystem::remove_all(dir);
}

// A clock the test moves by hand.
struct FakeClock {
  double t = 100;
  Progress::Clock fn() {
    return [this] { return t; };
  }
};

TEST(Progress, DrawsOnATerminalAtMostFourTimesASecondAndErasesItself) {
  FakeClock clock;
  std::ostringstream out;
  {
    Progress p(out, true, 100 << 20, clock.fn());
    p.at(1 << 20);  // too early for a first drawing
    EXPECT_EQ(out.str(), "");
    clock.t += 0.5;
    p.at(50 << 20);
    EXPECT_EQ(out.str(), "\r50.0 MB of 100.0 MB (50%)  100.0 MB/s\033[K");
    out.str("");
    clock.t += 0.1;
    p.at(60 << 20);
    EXPECT_EQ(out.str(), "");
    clock.t += 0.2;
    p.at(80 << 20);
    EXPECT_EQ(out.str(), "\r80.0 MB of 100.0 MB (80%)  100.0 MB/s\033[K");
    out.str("");
  }
  EXPECT_EQ(out.str(), "\r\033[K");
}

TEST(Progress, QuietOffTerminalsAndForSmallTransfers) {
  struct Case {
    bool terminal;
    int64_t total;
  } cases[] = {{false, 1 << 30}, {true, Progress::kQuietBytes}, {true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    FakeClock clock;
    std::ostringstream out;
    {
      Progress p(out, c.terminal, c.total, clock.fn());
      for (int i = 0; i < 10; ++i) {
        clock.t += 1;
        p.at(i << 20);
      }
    }
    EXPECT_EQ(out.str(), "");
  }
  // Not the process's standard error: never a terminal.
  std::ostringstream out;
  {
    Progress p = progressOn(out, 1 << 30);
    p.at(1);
  }
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace kiv::client
