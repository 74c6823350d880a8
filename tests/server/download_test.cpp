// Download answers: the offered file name, whatever it holds, reaches the header in a form a
// browser reads back and that can never end the header line or smuggle in a parameter.
#include "server/download.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::server {
namespace {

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
    EXPECT_EQ(value.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
  }
}

TEST(StreamBlob, AnswersWithTheChunkFilesAndTheOfferedName) {
  store::ChunkFiles files;
  files.blob.SHA = std::string(64, 'a');
  files.blob.Kind = "tar";
  files.blob.Size = 12;
  files.paths = {"/x/one", "/x/two", "/x/one"};

  http::Response plain = StreamBlob(files);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(plain.header("X-Kiv-Sha256"), files.blob.SHA);
  EXPECT_EQ(plain.header("X-Kiv-Kind"), "tar");
  EXPECT_EQ(plain.header("Content-Disposition"), "");
  ASSERT_TRUE(plain.files);
  EXPECT_EQ(plain.files->paths, files.paths);
  EXPECT_EQ(plain.files->length, 12u);
  EXPECT_TRUE(plain.body.empty());

  http::Response saved = StreamBlob(files, {.attachment = "out/app.tar"});
  EXPECT_EQ(saved.header("Content-Disposition"), R"(attachment; filename="app.tar")");
  EXPECT_EQ(saved.files->paths, files.paths);
}

}  // namespace
}  // namespace kiv::server
