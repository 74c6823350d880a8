// The real client binary against the real server: folders handed over as tar blobs, files as file
// blobs, tags listed and removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "integration/client_room.hpp"

namespace kiv::testkit {
namespace {

namespace fs = std::filesystem;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ClientBlobs : public ClientRoom {
 protected:
  void SetUp() override {
    ClientRoom::SetUp();
    join(ann_, "ann");
    join(bob_, "bob");
  }
  std::string at(const std::string& name) const { return work_.path() + "/" + name; }
  CliResult run(const Machine& m, const std::vector<std::string>& args) const { return m.runIn(work_.path(), args); }
  size_t chunkPuts() const { return count(server_->log(), "PUT /v1/r/" + slug_ + "/chunks/"); }

  Machine ann_;
  Machine bob_;
  TempDir work_;
};

TEST_F(ClientBlobs, FolderTwiceSendsNoChunkBytesAndArrivesWhole) {
  std::string big(9 << 20, 'b');  // more than one chunk
  spill(at("data/big.bin"), big);
  spill(at("data/" + std::string(180, 'n') + "/" + std::string(140, 'm') + ".txt"), "long");
  spill(at("data/empty"), "");
  spill(at("data/tool.sh"), "#!/bin/sh\n");
  ::chmod(at("data/tool.sh").c_str(), 0755);
  // The folder is also synced: its sync state stays out of the blob.
  spill(at("data/.kiv/manifest.json"), R"({"remote": "data", "files": {"gone.txt": {"version": 1, "sha": "ab"}}})");

  CliResult first = run(ann_, {"blob", "put", "data", "--tag", "set/v1"});
  ASSERT_EQ(first.status, 0) << first.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first.out, m, std::regex("([0-9a-f]{12}) 9\\.0 MB \\(tar, sent 9\\.0 MB\\) tagged set/v1\n")))
      << first.out;
  std::string sha12 = m[1];

  size_t puts = chunkPuts();
  CliResult again = run(ann_, {"blob", "put", "data", "--tag", "set/v2"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, sha12 + " 9.0 MB (tar, sent 0 B) tagged set/v2\n");
  EXPECT_EQ(chunkPuts(), puts);

  CliResult ls = run(bob_, {"blob", "ls", "set/"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(count(ls.out, " " + sha12 + " "), 2u) << ls.out;
  EXPECT_NE(ls.out.find("tar  ann"), std::string::npos) << ls.out;
  CliResult json = run(bob_, {"blob", "ls", "--json"});
  auto tags = nlohmann::json::parse(json.out);
  ASSERT_EQ(tags.size(), 2u) << json.out;
  EXPECT_EQ(tags[0]["Kind"], "tar");
  EXPECT_EQ(tags[0]["Size"].get<int64_t>(), tags[1]["Size"].get<int64_t>());
  EXPECT_EQ(tags[0]["SHA"].get<std::string>().substr(0, 12), sha12);

  CliResult get = run(bob_, {"blob", "get", "set/v1", "-o", "copy"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "set/v1 -> copy/ (extracted)\n");
  EXPECT_EQ(slurp(at("copy/big.bin")), big);
  EXPECT_EQ(slurp(at("copy/" + std::string(180, 'n') + "/" + std::string(140, 'm') + ".txt")), "long");
  EXPECT_TRUE(fs::is_regular_file(at("copy/empty")));
  EXPECT_FALSE(fs::exists(at("copy/.kiv")));
  struct stat st;
  ASSERT_EQ(::stat(at("copy/tool.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  for (const auto& e : fs::directory_iterator(bob_.cacheDir())) {
    EXPECT_NE(e.path().filename().string().rfind("blob", 0), 0u) << "left behind: " << e.path();
  }

  CliResult rm = run(ann_, {"blob", "untag", "set/v1"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "untagged set/v1\n");
  EXPECT_EQ(count(run(bob_, {"blob", "ls"}).out, "\n"), 1u);
}

TEST_F(ClientBlobs, FileBlobsAndRefusals) {
  spill(at("notes.txt"), "hello");
  CliResult put = run(ann_, {"blob", "put", "notes.txt", "--tag", "notes"});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_NE(put.out.find("(file, sent 5 B) tagged notes"), std::string::npos) << put.out;

  spill(at("mine.txt"), "mine");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"no output", {"blob", "get", "notes"}, 1, "pass -o <file or folder>"},
      {"existing file", {"blob", "get", "notes", "-o", "mine.txt"}, 1, "mine.txt exists; pass --force"},
      {"missing path", {"blob", "put", "nowhere"}, 1, "no file or folder nowhere"},
      // Tags the room would refuse, or that no download could name, are refused before the upload.
      {"tag outside the rule", {"blob", "put", "mine.txt", "--tag", "a b"}, 1, "error: invalid tag \"a b\"\n"},
      {"dot segment in the tag", {"blob", "put", "mine.txt", "--tag", "set/../v1"}, 1,
       "error: bad tag \"set/../v1\": \".\" and \"..\" segments are not allowed\n"},
      {"unknown subcommand", {"blob", "send"}, 1, "usage: kiv blob put"},
      // "rm" is no word for untag: the tag stays (the forced get below still finds it).
      {"rm", {"blob", "rm", "notes"}, 1,
       "error: usage: kiv blob put <file|dir> [--tag t] | get <tag|sha> -o <out> | ls | untag <tag>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CliResult r = run(bob_, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(slurp(at("mine.txt")), "mine");

  CliResult forced = run(bob_, {"blob", "get", "notes", "-o", "mine.txt", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "notes -> mine.txt\n");
  EXPECT_EQ(slurp(at("mine.txt")), "hello");

  spill(at("secret/.ssh/id_rsa"), "key");
  spill(at("secret/ok.txt"), "ok");
  CliResult refused = run(ann_, {"blob", "put", "secret"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("refused"), std::string::npos) << refused.err;
  EXPECT_EQ(count(server_->log(), "/chunks/"), 2u) << "only the notes' question and chunk";
}

}  // namespace
}  // namespace kiv::testkit
