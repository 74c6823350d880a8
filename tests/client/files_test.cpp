// The file commands' local rules: which paths and contents are refused as secrets, how a local
// path becomes a room path, what counts as text, notebooks as cell text, and the cut diff.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/files.hpp"

namespace kiv::client {
namespace {

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/kiv-files-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SecretReason, PathsEitherSideAndSmallContents) {
  TempFolder dir;
  std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7\n-----END RSA PRIVATE KEY-----\n";
  std::string plain = dir.file("notes.txt", "nothing to see\n");
  std::string keyfile = dir.file("deploy.txt", key);
  std::string big = dir.file("big.txt", std::string(10485760, 'x') + key);
  std::string at_limit = dir.file("limit.txt", key + std::string(10485760 - key.size(), 'x'));
  struct Case {
    std::string local;
    std::string remote;
    bool refused;
  } cases[] = {
      {plain, "notes.txt", false},
      {plain, ".env", true},             // the remote name alone
      {plain, "keys/.ssh/config", true},  // a credential folder in the remote path
      {dir.file(".env", "A=1\n"), "settings.txt", true},
      {dir.file(".ssh/known", "x\n"), "known.txt", true},
      {"sub\\.ssh\\id", "id.txt", true},  // backslashes count as separators
      {keyfile, "deploy.txt", true},
      {big, "big.txt", false},  // above 10 MiB the content is not examined
      {at_limit, "limit.txt", true},
      {dir.path() + "/missing.txt", "missing.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " -> " + c.remote);
    std::string why = secretReason(c.local, c.remote);
    EXPECT_EQ(!why.empty(), c.refused) << why;
  }
}

TEST(RemotePathOf, GivenPathsAreTrimmedAndLocalOnesCleaned) {
  struct Case {
    std::string local;
    std::string given;
    std::string want;
  } cases[] = {
      {"a.txt", "", "a.txt"},
      {"./src//main.cpp", "", "src/main.cpp"},
      {"src/../docs/./x.md", "", "docs/x.md"},
      {"a.txt", "/docs/a.txt/", "docs/a.txt"},
      {"a.txt", "docs\\win\\a.txt", "docs/win/a.txt"},
      {"../up.txt", "kept/up.txt", "kept/up.txt"},
      {"/abs/file", "file", "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " | " + c.given);
    EXPECT_EQ(remotePathOf(c.local, c.given), c.want);
  }
  for (std::string outside : {"../x.txt", "/etc/hosts", "a/../../x", ".."}) {
    SCOPED_TRACE(outside);
    try {
      remotePathOf(outside, "");
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "give the remote path for a file outside this folder: kiv put <file> <remote path>");
    }
  }
}

TEST(CleanPath, ResolvesLexically) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "."},         {".", "."},       {"a/b/..", "a"},    {"a/../..", ".."},
               {"/../a", "/a"},   {"//a//b/", "/a/b"}, {"../../a", "../../a"}, {"a/./b/./", "a/b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(IsText, ZeroBytesAndInvalidUtf8WithinTheWindow) {
  std::string euro = "\xe2\x82\xac";
  struct Case {
    std::string content;
    bool text;
  } cases[] = {
      {"", true},
      {"plain\n", true},
      {"caf\xc3\xa9 " + euro, true},
      {std::string("a\0b", 3), false},
      {"\xff\xfe", true},  // four bytes or fewer are text
      {"abcde\xff", true},  // a bad byte within the last four is taken as a cut character
      {"\xff" "abcde", false},
      {std::string(8190, 'a') + euro, true},  // a character cut by the window's end
      {std::string(8192, 'a') + std::string("\0", 1), true},  // beyond the window
      {std::string(100, 'a') + "\xc3(" + std::string(100, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 20));
    EXPECT_EQ(isText(c.content), c.text);
  }
}

TEST(NotebookText, CellsWithTheirTypeAndId) {
  std::string notebook = R"({"cells": [
      {"cell_type": "markdown", "id": "intro", "source": ["# Title\n", "words\n\n"]},
      {"cell_type": "code", "id": "c2", "source": "print(1)\n", "outputs": [{"text": "1"}]},
      {"cell_type": "code", "source": []}
    ], "metadata": {}, "nbformat": 4})";
  EXPECT_EQ(notebookText(notebook),
            "### cell 0 [markdown] intro\n# Title\nwords\n"
            "### cell 1 [code] c2\nprint(1)\n"
            "### cell 2 [code] \n\n");
  for (std::string other : {std::string("not json"), std::string("[1, 2]"), std::string(R"({"cells": 3})"),
                            std::string(R"({"cells": [{"source": 5}]})")}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(notebookText(other), other);
  }
}

std::string numbered(int from, int to, const std::string& tag) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + tag + "\n";
  return out;
}

std::string diffOf(const std::string& x, const std::string& y, bool full, bool notebook = false) {
  std::ostringstream out;
  printDiff(out, x, "notes.txt v1", y, "notes.txt v2", full, notebook);
  return out.str();
}

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(PrintDiff, UnifiedDiffCutAtEightyLines) {
  EXPECT_EQ(diffOf("same\n", "same\n", false), "identical\n");
  EXPECT_EQ(diffOf("a\n", "b\n", false), "--- notes.txt v1\n+++ notes.txt v2\n@@ -1 +1 @@\n-a\n+b\n");

  // 3 header lines + 77 changed lines = 80 lines: printed whole.
  std::string eighty = diffOf("", numbered(0, 77, ""), false);
  EXPECT_EQ(lineCount(eighty), 80u);
  EXPECT_EQ(eighty.find("more diff lines"), std::string::npos);

  // 3 + 97 = 100 lines: the first 80, then how many more.
  std::string cut = diffOf("", numbered(0, 97, ""), false);
  EXPECT_EQ(lineCount(cut), 81u);
  EXPECT_EQ(cut.substr(cut.rfind('\n', cut.size() - 2) + 1), "... 20 more diff lines (--full)\n");
  EXPECT_EQ(cut.substr(0, cut.size() - 32), diffOf("", numbered(0, 97, ""), true).substr(0, cut.size() - 32));
  EXPECT_EQ(lineCount(diffOf("", numbered(0, 97, ""), true)), 100u);
}

TEST(PrintDiff, BinaryContentsAndNotebooks) {
  std::string zero("\0\1\2", 3);
  EXPECT_EQ(diffOf(zero, zero, false), "identical\n");
  EXPECT_EQ(diffOf(zero, "text\n", false), "binary files differ: notes.txt v1 (3 B) vs notes.txt v2 (5 B)\n");

  std::string v1 = R"({"cells": [{"cell_type": "code", "id": "a", "source": ["x = 1\n"]}], "metadata": {"k": 1}})";
  std::string v2 = R"({"cells": [{"cell_type": "code", "id": "a", "source": ["x = 2\n"]}], "metadata": {"k": 2}})";
  EXPECT_EQ(diffOf(v1, v2, false, true),
            "--- notes.txt v1\n+++ notes.txt v2\n@@ -1,2 +1,2 @@\n ### cell 0 [code] a\n-x = 1\n+x = 2\n");
  // The metadata alone differs: the cells are the same.
  std::string v3 = R"({"cells": [{"cell_type": "code", "id": "a", "source": "x = 1"}], "metadata": {}})";
  EXPECT_EQ(diffOf(v1, v3, false, true), "identical\n");
}

// Points the system's temporary folder at a fresh one for the test.
class PrivateTemp : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", tmp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  bool tempEmpty() const { return std::filesystem::is_empty(tmp_.path()); }
  TempFolder tmp_;
};

TEST_F(PrivateTemp, TheDiffFolderGoesOnEveryPath) {
  EXPECT_EQ(diffOf("a\n", "b\n", false).substr(0, 4), "--- ");
  EXPECT_TRUE(tempEmpty());

  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", "/nonexistent", 1);
  try {
    diffOf("a\n", "b\n", false);
    ADD_FAILURE() << "a diff without the program";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "diff is not available on this system: cannot run diff: No such file or directory");
  }
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(tempEmpty());

  // A program that answers with a status other than 0 or 1.
  std::string bin = tmp_.path() + "/../" + std::filesystem::path(tmp_.path()).filename().string() + "-bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/diff") << "#!/bin/sh\nexit 2\n";
  std::filesystem::permissions(bin + "/diff", std::filesystem::perms::owner_all);
  ::setenv("PATH", bin.c_str(), 1);
  try {
    diffOf("a\n", "b\n", false);
    ADD_FAILURE() << "a failed diff taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "diff is not available on this system: diff exited with status 2");
  }
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(bin);
  EXPECT_TRUE(tempEmpty());
}

}  // namespace
}  // namespace kiv::client
