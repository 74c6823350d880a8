// Download answers: the offered file name, whatever it holds, reaches the header in a form a
// browser reads back and that can never end the header line or smuggle in a parameter.
#include "server/download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "testkit/testkit.hpp"

namespace kiv::server {
namespace {

// Each case gives a raw name and the exact header value. The quoted filename holds printable
// ASCII, with an underscore for a quote, a percent sign or a character beyond ASCII; é is two
// bytes yet becomes one underscore. Only when something was replaced does filename* follow with
// the percent-encoded UTF-8 name. Dropped control characters and cut directories do not add it,
// and a name with nothing usable left becomes download. The control-character case passes its
// length, 24, because a plain C string would end at the embedded NUL.
TEST(ContentDisposition, NamesAreQuotedAndEncoded) {
  struct Case {
    const char* what;
    std::string name;
    std::string value;
  } cases[] = {
      {"plain name", "report.txt", R"(attachment; filename="report.txt")"},
      {"spaces and parentheses stay", "my report (2).txt", R"(attachment; filename="my report (2).txt")"},
      {"last path segment only", "builds/2026/app.tar", R"(attachment; filename="app.tar")"},
      {"backslash paths too", R"(C:\tmp\app.tar)", R"(attachment; filename="app.tar")"},
      {"control characters dropped", std::string("a\r\nSet-Cookie: x=1\0b.txt", 24),
       R"(attachment; filename="aSet-Cookie: x=1b.txt")"},
      {"quote and semicolon cannot close the value", R"(x"; filename="evil.exe)",
       R"(attachment; filename="x_; filename=_evil.exe"; filename*=UTF-8''x%22%3B%20filename%3D%22evil.exe)"},
      {"percent signs", "100%.txt", R"(attachment; filename="100_.txt"; filename*=UTF-8''100%25.txt)"},
      {"beyond ASCII", "résumé.pdf",
       R"(attachment; filename="r_sum_.pdf"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf)"},
      {"nothing left", "dir/", R"(attachment; filename="download")"},
      {"dot-dot", "a/..", R"(attachment; filename="download")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string value = ContentDisposition("attachment", c.name);
    EXPECT_EQ(value, c.value);
    // The explicit length of 3 puts the NUL into the searched set; without it the set would end
    // after the line feed.
    EXPECT_EQ(value.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
  }
}

// Only the fields of the response are compared here; the paths are names, and the test reads no
// bytes through them.
TEST(StreamBlob, AnswersWithTheChunkFilesAndTheOfferedName) {
  store::ChunkFiles files;
  files.blob.SHA = std::string(64, 'a');
  files.blob.Kind = "tar";
  files.blob.Size = 12;
  // The first path comes again at the end, as when a blob repeats a chunk, so dropping duplicates
  // or sorting the list would break the blob's content.
  files.paths = {"/x/one", "/x/two", "/x/one"};

  http::Response plain = StreamBlob(files);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(plain.header("X-Kiv-Sha256"), files.blob.SHA);
  EXPECT_EQ(plain.header("X-Kiv-Kind"), "tar");
  // Without an attachment option no file name is offered, and the header reads as empty.
  EXPECT_EQ(plain.header("Content-Disposition"), "");
  ASSERT_TRUE(plain.files);
  EXPECT_EQ(plain.files->paths, files.paths);
  EXPECT_EQ(plain.files->length, 12u);
  EXPECT_TRUE(plain.body.empty());

  // The offered name goes through the same reduction as in ContentDisposition, so the out/
  // directory is cut off.
  http::Response saved = StreamBlob(files, {.attachment = "out/app.tar"});
  EXPECT_EQ(saved.header("Content-Disposition"), R"(attachment; filename="app.tar")");
  EXPECT_EQ(saved.files->paths, files.paths);
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line of a test sees the whole file. Binary mode keeps line ends as given.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A minimal download request without query or headers; Serve also takes the name as its own
// argument, so callers pass it twice.
http::Request get(const std::string& name) {
  http::Request r;
  r.method = "GET";
  r.path = "/dl/" + name;
  r.target = r.path;
  return r;
}

// Keeps the order of the builds, so comparisons made with it check the sorting too.
std::vector<std::string> names(const std::vector<ClientBuild>& builds) {
  std::vector<std::string> out;
  for (const auto& b : builds) out.push_back(b.name);
  return out;
}

// A folder offers what it holds under the rule's names, looked at anew on every call.
TEST(ClientBuilds, AFolderOffersTheBuildsItHolds) {
  testkit::TempDir dist;
  ClientBuilds builds(dist.path());
  EXPECT_TRUE(builds.Offered().empty());
  EXPECT_FALSE(builds.HasSums());
  EXPECT_EQ(builds.Serve(get("kiv-linux-amd64"), "kiv-linux-amd64").status, 404);

  // Written out of order on purpose of the comparison below, and mixed with names that must not be
  // offered: an unlisted system, a Linux build with .exe, a readme and the checksum list itself.
  for (const char* name : {"kiv-windows-amd64.exe", "kiv-linux-amd64", "kiv-darwin-arm64", "kiv-freebsd-amd64",
                           "kiv-linux-amd64.exe", "README", "SHA256SUMS"})
    writeFile(dist.path() + "/" + name, name);
  std::filesystem::create_directories(dist.path() + "/kiv-linux-arm64");  // a folder is no build
  // The same object answered with an empty list above, so a list remembered from that call would
  // fail here.
  auto offered = builds.Offered();
  EXPECT_EQ(names(offered), (std::vector<std::string>{"kiv-darwin-arm64", "kiv-linux-amd64", "kiv-windows-amd64.exe"}));
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(offered.size(), 3u);
  EXPECT_EQ(offered[0].os, "darwin");
  EXPECT_EQ(offered[0].label, "macOS, Apple silicon");
  EXPECT_EQ(offered[2].os, "windows");
  // The checksum list is reported by HasSums although Offered leaves it out of the builds.
  EXPECT_TRUE(builds.HasSums());

  http::Response build = builds.Serve(get("kiv-linux-amd64"), "kiv-linux-amd64");
  EXPECT_EQ(build.status, 200);
  ASSERT_TRUE(build.files);
  EXPECT_EQ(build.files->paths, std::vector<std::string>{dist.path() + "/kiv-linux-amd64"});
  EXPECT_EQ(build.header("Cache-Control"), "no-cache");
  // README does exist in the folder, so this 404 comes from the name rule and not from a missing
  // file.
  EXPECT_EQ(builds.Serve(get("README"), "README").status, 404);
  EXPECT_EQ(builds.Serve(get("../x"), "../x").status, 404);
}

// Without a folder, the given program is the one build, under this platform's name, and the
// checksum list holds its digest.
TEST(ClientBuilds, WithoutAFolderTheProgramOffersItself) {
  if (SelfBuildName().empty()) GTEST_SKIP() << "no build name for this platform";
  testkit::TempDir dir;
  const std::string program = dir.path() + "/program";
  // The size is 3 * 1048576 + 3 = 3145731 bytes, so the short tail also shows that a last partial
  // read enters the digest.
  writeFile(program, std::string(3 << 20, 'k') + "end");  // more than one read of the digest loop
  ClientBuilds builds("", program);
  EXPECT_EQ(names(builds.Offered()), std::vector<std::string>{SelfBuildName()});
  EXPECT_TRUE(builds.HasSums());
  builds.Prepare();
  builds.Prepare();  // once is enough; a second call starts nothing

  http::Response sums = builds.Serve(get("SHA256SUMS"), "SHA256SUMS");
  EXPECT_EQ(sums.status, 200);
  // One line in the form sha256sum reads: the hex digest, two spaces, the name, a line feed. The
  // name is the offered one, not that of the file on disk, so a downloaded build can be checked
  // under the name it was saved with.
  EXPECT_EQ(sums.body, Sha256Hex(std::string(3 << 20, 'k') + "end") + "  " + SelfBuildName() + "\n");
  EXPECT_EQ(sums.header("Cache-Control"), "no-cache");

  http::Response build = builds.Serve(get(SelfBuildName()), SelfBuildName());
  EXPECT_EQ(build.status, 200);
  ASSERT_TRUE(build.files);
  // Only the offered name is the platform's; the bytes come from the program's own path.
  EXPECT_EQ(build.files->paths, std::vector<std::string>{program});
  EXPECT_EQ(build.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(build.header("Cache-Control"), "no-cache");

  for (std::string other : {"kiv-darwin-arm64", "kiv-windows-amd64.exe", "README", "program"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(builds.Serve(get(other), other).status, 404);
  }

  // A program that cannot be read is not offered at all.
  ClientBuilds none("", dir.path() + "/missing");
  EXPECT_TRUE(none.Offered().empty());
  EXPECT_FALSE(none.HasSums());
  // Prepare must also cope with having no program to digest, and the checksum list stays a 404
  // afterwards.
  none.Prepare();
  EXPECT_EQ(none.Serve(get("SHA256SUMS"), "SHA256SUMS").status, 404);
  EXPECT_EQ(none.Serve(get(SelfBuildName()), SelfBuildName()).status, 404);
}

}  // namespace
}  // namespace kiv::server
