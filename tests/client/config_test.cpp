/*
 * Checks how the client finds, writes and reads its settings and cache files, then how openClient
 * picks a profile from them. The tests work in the directory dir_ from ClientEnv, and several
 * change process-wide environment variables, so they depend on the fixture starting with no saved
 * profile. Settings and cache differ on bad content: loadConfig throws for a corrupt file, while
 * readCache just returns false.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "client/config.hpp"
#include "client/http.hpp"
#include "client_env.hpp"

namespace kiv::client {
namespace {

using kiv::testing::ClientEnv;
namespace fs = std::filesystem;

// Masks off the file type bits so that the result compares directly with values such as 0600. stat
// follows links, so a link reports the mode of its target.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Creates missing parent folders and replaces old content. The stream is a temporary that closes
// at the end of its statement, so the text is on disk before the caller goes on.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

class Config_ : public ClientEnv {};

TEST_F(Config_, PathsFollowTheEnvironmentAndFallBackToHome) {
  EXPECT_EQ(configPath(), dir_ + "/config/config.json");
  EXPECT_EQ(cacheDir(), dir_ + "/cache");
  EXPECT_TRUE(fs::is_directory(dir_ + "/cache"));
  EXPECT_EQ(modeOf(dir_ + "/cache"), 0700u);

  // HOME is copied into a string first because the pointer from getenv may not survive the setenv
  // calls.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  ::setenv("HOME", (dir_ + "/home").c_str(), 1);
  ::setenv("KIV_CONFIG", "", 1);
  ::setenv("KIV_CACHE", "", 1);
  // Both variables are set but empty here, and that counts as not set.
  EXPECT_EQ(configPath(), dir_ + "/home/.config/kiv/config.json");
  EXPECT_EQ(cacheDir(), dir_ + "/home/.cache/kiv");
  ::setenv("HOME", home.c_str(), 1);
}

TEST_F(Config_, WritePrivateMakesPrivateFilesAndLeavesNoTemporary) {
  std::string path = dir_ + "/a/b/file.json";
  writePrivate(path, "one");
  writePrivate(path, "two");
  EXPECT_EQ(readFile(path), "two");
  EXPECT_EQ(modeOf(path), 0600u);
  // Both missing folder levels must come out as 0700, not just the innermost one.
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0700u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(Config_, WritePrivateFailureLeavesTheOldFileWhole) {
  std::string path = dir_ + "/keep.json";
  writePrivate(path, "old");
  fs::create_directory(path + ".tmp");  // the temporary name cannot be opened as a file
  // A directory in the way stops the write even for root, whom permission bits would not stop. The
  // old text can survive only if the target is untouched until the temporary file is complete.
  EXPECT_THROW(writePrivate(path, "new"), std::exception);
  EXPECT_EQ(readFile(path), "old");
}

TEST_F(Config_, ReplacingAFileNeverFollowsALinkAtItsTemporaryNameAndKeepsItPrivate) {
  // A project folder may hold anything: a link planted under the temporary name must not send
  // the write elsewhere.
  std::string victim = dir_ + "/victim";
  writeText(victim, "precious");
  std::string path = dir_ + "/project/AGENTS.md";
  writeText(path, "mine");
  ::chmod(path.c_str(), 0600);
  fs::create_symlink(victim, path + ".tmp");
  // The file already has mode 0600, and that wins over the 0644 passed here.
  writeReplacing(path, "new", 0644, 0755);
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);  // a private file stays private
  // exists follows links and the victim is still there, so a link left behind would make this
  // fail.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(Config_, MissingFileIsEmptyAndSaveRoundTrips) {
  Config empty = loadConfig();
  EXPECT_TRUE(empty.profiles.empty());
  EXPECT_EQ(empty.default_name, "");

  Config config;
  config.profiles["a@lab"] = Profile{"http://h:1", "lab", "a", "kiv_tok"};
  config.default_name = "a@lab";
  saveConfig(config);
  EXPECT_EQ(modeOf(configPath()), 0600u);
  Config back = loadConfig();
  ASSERT_EQ(back.profiles.count("a@lab"), 1u);
  EXPECT_EQ(back.profiles["a@lab"].token, "kiv_tok");
  EXPECT_EQ(back.default_name, "a@lab");
  // Parsing the raw file pins the names on disk, such as "default" for the field default_name.
  auto saved = nlohmann::json::parse(readFile(configPath()));
  EXPECT_EQ(saved["profiles"]["a@lab"]["url"], "http://h:1");
  EXPECT_EQ(saved["default"], "a@lab");
}

TEST_F(Config_, MemberNamesMatchWithoutCaseAndUnknownOnesAreIgnored) {
  writeText(configPath(), R"({"Profiles":{"x":{"URL":"u","Room":"r","AGENT":"a","token":"t","extra":1}},
                              "Default":"x","other":true})");
  Config config = loadConfig();
  EXPECT_EQ(config.profiles["x"].url, "u");
  EXPECT_EQ(config.profiles["x"].agent, "a");
  EXPECT_EQ(config.default_name, "x");

  // A default that matches no profile still loads without an error.
  writeText(configPath(), R"({"default":"nobody"})");
  EXPECT_TRUE(loadConfig().profiles.empty());
}

TEST_F(Config_, CorruptFileNamesThePathButNeverQuotesATokenFromIt) {
  // The inputs are a file cut off inside a string, text after a complete value, an unquoted token,
  // an empty file and a list where an object belongs. An empty file is an error, unlike a missing
  // one.
  for (const char* text : {R"({"profiles":{"x":{"token":"kiv_SECRETSECRET)", R"({"profiles":{"x":{"token":"kiv_SECRETSECRET"}}} x)",
                           R"({"profiles":{"x":{"token":kiv_SECRETSECRET}}})", "", R"({"profiles":[1]})"}) {
    writeText(configPath(), text);
    try {
      loadConfig();
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& e) {
      std::string message = e.what();
      EXPECT_EQ(message.rfind(configPath() + ": ", 0), 0u) << message;
      EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    }
  }
}

TEST_F(Config_, CacheFilesUseASafeName) {
  // The kind goes first in the name, and the characters @, space and slash each become an
  // underscore.
  EXPECT_EQ(cacheFile("me@lab room/x", "session"), dir_ + "/cache/session-me_lab_room_x.json");
  EXPECT_EQ(cacheFile("A-z_0.9", "wait"), dir_ + "/cache/wait-A-z_0.9.json");
}

TEST_F(Config_, CacheReadsAsEmptyOnAnyFailureAndWritesPrivately) {
  nlohmann::json value;
  std::string path = cacheFile("p", "session");
  EXPECT_FALSE(readCache(path, value));
  writeText(path, "{not json");
  EXPECT_FALSE(readCache(path, value));
  writeCache(path, {{"Session", 7}});
  EXPECT_EQ(readFile(path), R"({"Session":7})");
  // writeText created this file with default permissions, so writeCache must tighten the mode, not
  // keep it.
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(readCache(path, value));
  EXPECT_EQ(value["Session"], 7);
  writeCache(dir_ + "/cache", {{"x", 1}});  // a directory in the way: ignored, no throw
}

TEST_F(Config_, OpenClientChoosesOptionThenEnvironmentThenDefault) {
  Config config;
  config.profiles["a"] = Profile{"http://a", "ra", "a", "ta"};
  config.profiles["b"] = Profile{"http://b", "rb", "b", "tb"};
  config.profiles["c"] = Profile{"http://c", "rc", "c", "tc"};
  config.default_name = "a";
  saveConfig(config);
  EXPECT_EQ(openClient("").name(), "a");
  ::setenv("KIV_PROFILE", "b", 1);
  EXPECT_EQ(openClient("").name(), "b");
  EXPECT_EQ(openClient("c").name(), "c");
  EXPECT_EQ(openClient("c").profile().url, "http://c");
  try {
    // An unknown name is an error even though KIV_PROFILE and the default both name profiles that
    // exist.
    openClient("ghost");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no kiv profile \"ghost\" (kiv profiles lists them)");
  }
}

TEST_F(Config_, OpenClientWithoutAnyNameTellsHowToJoin) {
  try {
    // Nothing was saved, so there is no default either, and the message differs from the one for
    // an unknown name.
    openClient("");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "no kiv profile yet: connect this agent with `kiv join <code> --url <server>` (see the room's "
                 "Agents page)");
  }
}

}  // namespace
}  // namespace kiv::client
