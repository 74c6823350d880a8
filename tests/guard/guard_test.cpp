#include "guard/guard.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kiv::guard::ContentReason;
using kiv::guard::PathReason;

struct Case {
  std::string name;
  std::string input;
  std::string want;  // empty: accepted
};

void RunPathCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.input);
    EXPECT_EQ(PathReason(c.input), c.want);
  }
}

void RunContentCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentReason(c.input), c.want);
  }
}

std::string FileReason(const std::string& name) {
  return "the file name " + name + " is a credential file";
}
std::string FolderReason(const std::string& name) { return "the folder " + name + " holds credentials"; }

const std::string kPrivateKey = "it contains a private key";
const std::string kKaggle = "it contains a Kaggle API key";
const std::string kUrl = "it contains credentials in a URL";
const std::string kToken = "it contains a vorla token";
const std::string kAws = "it contains an AWS access key";
const std::string kGitHub = "it contains a GitHub token";

// 43 characters drawn from every class the token alphabet allows.
const std::string kToken43 = "Ab3_-" + std::string(38, 'x');
const std::string kAwsKey = "AKIAIOSFODNN7EXAMPLE";
std::string GitHubToken(char kind, std::size_t length = 36) {
  return std::string("gh") + kind + "_" + std::string(length, 'a').replace(0, 3, "Z9q");
}

TEST(PathReason, EveryCredentialFileNameIsRefusedInAnyFolderWithEitherSlash) {
  for (const std::string name : {"kaggle.json", "pip.conf", ".env", ".netrc", ".pypirc", "credentials",
                                 "credentials.json", "id_rsa", "id_ed25519", "id_ecdsa", ".git-credentials"}) {
    RunPathCases({
        {"bare", name, FileReason(name)},
        {"slash", "projects/app/" + name, FileReason(name)},
        {"backslash", "C:\\Users\\me\\app\\" + name, FileReason(name)},
        {"trailing slashes", "app/" + name + "//", FileReason(name)},
        {"trailing backslash", "app\\" + name + "\\", FileReason(name)},
    });
  }
}

TEST(PathReason, CredentialFolders) {
  RunPathCases({
      {"harmless file under .ssh", "home/me/.ssh/config", FolderReason(".ssh")},
      {"backslash-separated", "C:\\Users\\me\\.aws\\config", FolderReason(".aws")},
      {"first element", ".gnupg/pubring.kbx", FolderReason(".gnupg")},
      {"folder alone", ".kaggle", FolderReason(".kaggle")},
      {"folder as last element with slash", "home/.ssh/", FolderReason(".ssh")},
      {"absolute path", "/root/.aws/cli/cache", FolderReason(".aws")},
      {"first of several folders wins", "a/.aws/b/.ssh/c", FolderReason(".aws")},
      {"file name reason wins over folder", "home/.kaggle/kaggle.json", FileReason("kaggle.json")},
      {"file name reason names the last element", ".ssh/id_ed25519", FileReason("id_ed25519")},
  });
}

TEST(PathReason, AcceptedPaths) {
  RunPathCases({
      {"ordinary file", "src/main.cpp", ""},
      {"empty", "", ""},
      {"root", "/", ""},
      {"slashes only", "///", ""},
      {"suffix on a file name", "app/.env.local", ""},
      {"upper case file name", "keys/ID_RSA", ""},
      {"public key", ".config/id_rsa.pub", ""},
      {"credential name as a folder", "credentials/readme.md", ""},
      {"credential name inside an element", "docs/my.env", ""},
      {"upper case folder", "home/.SSH/config", ""},
      {"folder name as a prefix", "home/.sshd/config", ""},
      {"folder name without the dot", "home/ssh/config", ""},
  });
}

TEST(ContentReason, PrivateKeyMarkers) {
  RunContentCases({
      {"plain", "-----BEGIN PRIVATE KEY-----\nMIIE...", kPrivateKey},
      {"RSA", "x\n-----BEGIN RSA PRIVATE KEY-----\n", kPrivateKey},
      {"EC", "-----BEGIN EC PRIVATE KEY-----", kPrivateKey},
      {"OPENSSH", "-----BEGIN OPENSSH PRIVATE KEY-----", kPrivateKey},
      {"ENCRYPTED", "-----BEGIN ENCRYPTED PRIVATE KEY-----", kPrivateKey},
      {"public key", "-----BEGIN PUBLIC KEY-----", ""},
      {"certificate", "-----BEGIN CERTIFICATE-----", ""},
      {"lower case kind", "-----BEGIN rsa PRIVATE KEY-----", ""},
      {"four hyphens", "----BEGIN RSA PRIVATE KEY-----", ""},
      {"marker without its closing hyphens", "-----BEGIN PRIVATE KEY", ""},
  });
}

TEST(ContentReason, KaggleKey) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  RunContentCases({
      {"key file", R"({"username":"me","key":")" + hex32 + R"("})", kKaggle},
      {"white space around colon", "{\n  \"key\" :\t\"" + hex32 + "\"\n}", kKaggle},
      {"31 digits", R"({"key":")" + hex32.substr(1) + R"("})", ""},
      {"33 digits", R"({"key":")" + hex32 + R"(0"})", ""},
      {"upper case hex", R"({"key":"0123456789ABCDEF0123456789ABCDEF"})", ""},
      {"other member name", R"({"apikey":")" + hex32 + R"("})", ""},
      {"unquoted value", R"({"key":)" + hex32 + "}", ""},
  });
}

TEST(ContentReason, CredentialsInUrl) {
  RunContentCases({
      {"user and password", "see https://alice:hunter2@example.com/x", kUrl},
      {"scheme with plus", "git+ssh://bob:s3cret@git.example.com/repo", kUrl},
      {"password with port after host", "postgres://admin:p%40ss@db:5432/app", kUrl},
      {"inside quotes", R"(url = "ftp://u:p@host")", kUrl},
      {"user only", "https://alice@example.com/", ""},
      {"port after host", "https://example.com:8080/path", ""},
      {"user and port", "https://alice@example.com:8080/", ""},
      {"at sign later in the path", "https://example.com:8080/a@b", ""},
      {"empty password", "https://alice:@example.com", ""},
      {"empty user", "https://:hunter2@example.com", ""},
      {"white space in password", "https://alice:hun ter@example.com", ""},
  });
}

TEST(ContentReason, OwnToken) {
  RunContentCases({
      {"43 characters", "token: kiv_" + kToken43, kToken},
      {"42 characters", "token: kiv_" + kToken43.substr(1), ""},
      {"42 characters then a stop", "kiv_" + kToken43.substr(1) + ".", ""},
      {"longer run still holds a token", "kiv_" + kToken43 + "yyy", kToken},
      {"no word boundary needed", "xkiv_" + kToken43 + "_", kToken},
      {"upper case prefix", "KIV_" + kToken43, ""},
  });
}

TEST(ContentReason, AwsAccessKey) {
  RunContentCases({
      {"alone", kAwsKey, kAws},
      {"in an assignment", "aws_access_key_id=" + kAwsKey + "\n", kAws},
      {"word character before", "X" + kAwsKey, ""},
      {"word character after", kAwsKey + "1", ""},
      {"15 characters", kAwsKey.substr(0, 19), ""},
      {"lower case", "akiaiosfodnn7example", ""},
      {"temporary key prefix", "ASIAIOSFODNN7EXAMPLE", ""},
  });
}

TEST(ContentReason, GitHubToken) {
  std::vector<Case> cases;
  for (char kind : std::string("pousr")) {
    cases.push_back({std::string("kind ") + kind, "GITHUB_TOKEN=" + GitHubToken(kind), kGitHub});
  }
  cases.insert(cases.end(), {
                                {"longer than 36", GitHubToken('p', 80), kGitHub},
                                {"35 characters", GitHubToken('p', 35), ""},
                                {"unknown kind", GitHubToken('x'), ""},
                                {"word character before", "x" + GitHubToken('p'), ""},
                                {"underscore after", GitHubToken('p') + "_", ""},
                                {"upper case prefix", "GHP_" + GitHubToken('p').substr(4), ""},
                            });
  RunContentCases(cases);
}

// The reason names the first pattern in the fixed order, not the first match in the text:
// each pair puts the later pattern's secret ahead of the earlier one's.
TEST(ContentReason, PatternOrderDecidesTheReason) {
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----";
  const std::string kaggle = R"({"key":"0123456789abcdef0123456789abcdef"})";
  const std::string url = "https://alice:hunter2@example.com";
  const std::string token = "kiv_" + kToken43;
  RunContentCases({
      {"private key before URL", url + "\n" + key, kPrivateKey},
      {"Kaggle before URL", url + "\n" + kaggle, kKaggle},
      {"URL before token", token + "\n" + url, kUrl},
      {"token before AWS", kAwsKey + "\n" + token, kToken},
      {"AWS before GitHub", GitHubToken('p') + "\n" + kAwsKey, kAws},
  });
}

TEST(ContentReason, ZeroByteMarksNonText) {
  const std::string secret = "kiv_" + kToken43;
  const auto with_zero_at = [&](std::size_t pos) {
    std::string s(pos, 'a');
    s += '\0';
    return s + secret;
  };
  RunContentCases({
      {"empty", "", ""},
      {"zero byte first", with_zero_at(0), ""},
      {"zero byte at the last probed byte", with_zero_at(kiv::guard::kBinaryProbeBytes - 1), ""},
      {"zero byte just beyond the probe", with_zero_at(kiv::guard::kBinaryProbeBytes), kToken},
      {"secret before a late zero byte", secret + std::string(kiv::guard::kBinaryProbeBytes, 'a') + '\0', kToken},
      {"secret after the probe is still examined", std::string(3 * kiv::guard::kBinaryProbeBytes, 'a') + secret,
       kToken},
  });
}

// A message, status or doc is text whatever bytes it holds: a zero byte anywhere, even the
// first, must not switch the check off, as it does for files.
TEST(TextReason, ZeroBytesNeverExcuseText) {
  const std::string secret = "kiv_" + kToken43;
  const std::vector<Case> cases = {
      {"zero byte first", std::string(1, '\0') + secret, kToken},
      {"zero bytes around the secret", std::string(10, '\0') + secret + std::string(10, '\0'), kToken},
      {"zero byte within the probe, secret beyond it",
       std::string(1, '\0') + std::string(2 * kiv::guard::kBinaryProbeBytes, 'a') + secret, kToken},
      {"zero byte before a private key marker", std::string(1, '\0') + "-----BEGIN RSA PRIVATE KEY-----", kPrivateKey},
      {"zero bytes and nothing secret", std::string(100, '\0') + "hello", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kiv::guard::TextReason(c.input), c.want);
    // The file check still passes such content as non-text, unless the zero byte lies
    // beyond its probe.
    if (c.input.find('\0') < kiv::guard::kBinaryProbeBytes) {
      EXPECT_EQ(ContentReason(c.input), "");
    }
  }
}

// Files in legacy encodings or with broken UTF-8 must be examined byte by byte.
TEST(ContentReason, NonUtf8Content) {
  RunContentCases({
      {"token after invalid bytes", "\xff\xfe\x80 kiv_" + kToken43, kToken},
      {"Latin-1 user and password", "ftp://jos\xe9:contrase\xf1" "a@example.com", kUrl},
      {"lone continuation byte in password", "https://alice:\x80\x81@example.com", kUrl},
      {"invalid bytes around an AWS key", "\xc3(" + kAwsKey + "\xe9", kAws},
  });
}

}  // namespace
