// Folder sync's local rules: the three-way decision, ignore patterns, the local scan, the manifest
// on disk, and merge resolving a recorded conflict (merge makes no server call).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include "base/sha256.hpp"
#include "client/client_env.hpp"
#include "client/config.hpp"
#include "client/fake_server.hpp"
#include "client/sync.hpp"

namespace kiv::client {
namespace {

namespace fs = std::filesystem;

// A temporary folder that lives as long as the object and is deleted with its contents by the
// destructor, also when a failed assertion leaves the test early.
class Folder {
 public:
  Folder() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kiv-sync-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Folder() { fs::remove_all(path_); }
  // Creates the parent folders, replaces any earlier content and returns the full path. The stream
  // closes within the function, so a stat right after it sees the final size.
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A missing file reads as "", so tests that care about the difference ask has() as well.
  std::string read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // symlink_status does not follow links, so a link whose target is gone still counts as present.
  bool has(const std::string& name) const { return fs::exists(fs::symlink_status(path_ + "/" + name)); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// No value means no content on that side, either never there or deleted. The digests below are
// compared just for equality, so they need not look like real ones.
const std::optional<std::string> kNone;
const std::string kA = "aaaa";
const std::string kB = "bbbb";
const std::string kC = "cccc";

// The table compares both sides with the manifest, the state they last agreed on. A change on one
// side is carried to the other, and changes on both are a conflict unless the results are equal.
// Ignored paths come first, then recorded conflicts, which stay unresolved even when the contents
// match.
TEST(Decide, EveryCaseOfTheTable) {
  struct Case {
    const char* name;
    // Read the values in this order: ignored, conflict recorded, digest here, known to the server,
    // server version, server digest, manifest version, manifest digest. In "changed here", kB
    // differs from the manifest's kA while the server still has version 2 with kA, hence Push.
    PathState state;
    Decision want;
  } cases[] = {
      {"ignored wins over everything", {true, true, kA, true, 3, kB, 1, kC}, Decision::Skip},
      {"recorded conflict", {false, true, kA, true, 2, kA, 2, kA}, Decision::Unresolved},
      {"same content both sides", {false, false, kA, true, 2, kA, 1, kB}, Decision::Agree},
      {"new on both sides, equal", {false, false, kA, true, 1, kA, 0, kNone}, Decision::Agree},
      {"gone on both sides", {false, false, kNone, true, 3, kNone, 2, kA}, Decision::Forget},
      {"only a manifest entry left", {false, false, kNone, false, 0, kNone, 2, kA}, Decision::Forget},
      {"changed here", {false, false, kB, true, 2, kA, 2, kA}, Decision::Push},
      {"new here", {false, false, kA, false, 0, kNone, 0, kNone}, Decision::Push},
      {"new here over a server deletion", {false, false, kA, true, 4, kNone, 4, kNone}, Decision::Push},
      {"deleted here", {false, false, kNone, true, 2, kA, 2, kA}, Decision::DeleteOnServer},
      {"changed there", {false, false, kA, true, 3, kB, 2, kA}, Decision::Pull},
      {"new there", {false, false, kNone, true, 1, kA, 0, kNone}, Decision::Pull},
      {"deleted there", {false, false, kA, true, 3, kNone, 2, kA}, Decision::DeleteHere},
      {"changed both sides", {false, false, kB, true, 3, kC, 2, kA}, Decision::Conflict},
      {"new on both sides, different", {false, false, kA, true, 1, kB, 0, kNone}, Decision::Conflict},
      {"deleted here, changed there", {false, false, kNone, true, 3, kB, 2, kA}, Decision::Conflict},
      {"changed here, deleted there", {false, false, kB, true, 3, kNone, 2, kA}, Decision::Conflict},
      {"neither changed, yet the contents differ", {false, false, kB, true, 2, kC, 2, kB}, Decision::Conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide(c.state), c.want);
  }
}

TEST(Ignored, PatternsMatchAnyFolderOnTheWay) {
  // That folder has no .kivignore, so this is the built-in list alone.
  std::vector<std::string> builtin = ignorePatterns("/nonexistent-folder");
  std::vector<std::string> extra = builtin;
  extra.insert(extra.end(), {"build/", "docs/*.tmp", "data", "[abc", "\\*star", "trail\\", "a?d", "[!x]y"});
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"main.py", false},
      {"x.pyc", true},
      {"src/x.pyc", true},
      {"__pycache__/x", true},
      {"pkg/__pycache__/x", true},           // a folder deeper than the first
      {"pkg/__pycache__/sub/x.py", true},
      {"a/b/.git/config", true},
      {".kiv/manifest.json", true},
      {"notes.txt.theirs", true},
      {"deep/notes.txt.base", true},
      {"build/out.o", true},                  // trailing "/" removed
      {"src/build/out.o", true},
      {"builder/out.o", false},
      {"docs/x.tmp", true},
      {"docs/sub/x.tmp", false},              // "*" never crosses "/"
      {"other/docs/x.tmp", false},
      {"data", true},
      {"data/set/1.csv", true},
      {"database.csv", false},
      {"abc", false},                         // malformed "[abc" matches nothing
      {"[abc", false},
      {"*star", true},                        // a quoted "*"
      {"xstar", false},
      {"trail\\", false},                     // a trailing backslash is malformed
      {"abd/x", true},                        // "a?d"
      {"ad", false},
      {"zy", true},
      {"xy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ignored(c.path, extra), c.want);
  }
  // Shows that the added "build/" did the matching above and not a built-in pattern.
  EXPECT_FALSE(ignored("build/out.o", builtin));
}

// The finer points: "]" right after "[" is a member of the class, a "-" at its end is literal, a
// reversed range such as [z-a] is empty, and "**" is no stronger than "*". An unfinished pattern
// fails even against the identical text, as "a[" does.
TEST(GlobMatch, ShellRulesPerElement) {
  struct Case {
    std::string pattern;
    std::string text;
    bool want;
  } cases[] = {
      {"*", "", true},          {"*", "a/b", false},       {"*/*", "a/b", true},      {"a*b*c", "aXbYbZc", true},
      {"a*b", "ab/b", false},   {"?", "", false},          {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},  {"[^a-c]x", "dx", true},   {"[]]", "]", true},        {"[a-]", "-", true},
      {"[z-a]", "a", false},    {"\\[", "[", true},        {"[\\]]", "]", true},      {"**", "abc", true},
      {"a\\", "a", false},      {"a[", "a[", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.text);
    EXPECT_EQ(globMatch(c.pattern, c.text), c.want);
  }
}

TEST(IgnorePatterns, KivignoreLinesTrimmedCommentsSkipped) {
  Folder f;
  // Covers blanks around a pattern, an empty line, a line of blanks, a comment and a Windows line
  // ending. A carriage return left on "*.log" would keep it from ever matching.
  f.file(".kivignore", "  out/  \n\n# a comment\n*.log\r\n   \n");
  f.file("sub/.kivignore", "*.txt\n");  // only the top one counts
  std::vector<std::string> patterns = ignorePatterns(f.path());
  // Patterns from the file come after the built-in ones, so the last two are the file's.
  std::vector<std::string> tail(patterns.end() - 2, patterns.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"out/", "*.log"}));
  // Two from the file plus seven built in. Update this number when the built-in list changes.
  EXPECT_EQ(patterns.size(), 9u);
}

// The scan must prune and not just filter: pkg/__pycache__/notes.txt has a harmless name and is
// left out because of its folder.
TEST(LocalFiles, SkipsIgnoredFoldersLinksAndSpecialFiles) {
  Folder f;
  f.file("a.txt", "a");
  f.file("pkg/mod.py", "m");
  f.file("pkg/__pycache__/mod.cpython.pyc", "c");
  f.file("pkg/__pycache__/notes.txt", "n");  // inside an ignored folder, whatever its name
  f.file(".git/HEAD", "h");
  f.file(".kiv/manifest.json", "{}");
  f.file("out/big.bin", "b");
  f.file(".kivignore", "out\n");
  f.file("empty/.keep", "");
  fs::create_symlink(f.path() + "/a.txt", f.path() + "/link.txt");
  // A scan that followed this link would walk the whole file system.
  fs::create_directory_symlink("/", f.path() + "/root");
  ::mkfifo((f.path() + "/pipe").c_str(), 0600);
  // The named pipe has no writer, so a scan that opened it for reading would block for good. A
  // hang here points to a missing check of the file type.
  std::map<std::string, LocalFile> files = localFiles(f.path(), ignorePatterns(f.path()), {});
  std::vector<std::string> names;
  for (const auto& [p, _] : files) names.push_back(p);
  // The map sorts by path, which puts ".kivignore" first. Both links and the pipe must be missing.
  EXPECT_EQ(names, (std::vector<std::string>{".kivignore", "a.txt", "empty/.keep", "pkg/mod.py"}));
  EXPECT_EQ(files.at("a.txt").sha, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  // An empty file has a digest too, that of zero bytes. This keeps it apart from a missing file,
  // which has none.
  EXPECT_EQ(files.at("empty/.keep").sha, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Widens the seconds before multiplying, so the product is 64 bits wide whatever time_t is.
// 1600000000 s and 123456789 ns give 1600000000123456789.
int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// A scan may skip reading a file if the manifest's stats still match. The test plants a false
// digest: getting it back proves the shortcut was taken, and getting the true one proves that the
// file was read.
TEST(LocalFiles, ReusesTheDigestOnlyWhenEveryStatMatches) {
  Folder f;
  std::string path = f.file("old.txt", "old content");
  // A modification time well in the past; the change time is now, so only a scan a while later
  // may trust the file's stats.
  struct timespec times[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
  // utimensat can set the modification time but not the change time, which the system moves to
  // now. The steps below depend on that difference.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::vector<std::string> patterns = ignorePatterns(f.path());
  // At the real current time the change is too fresh: another write could land within the same
  // clock tick and leave identical stats. So the file is not settled, old modification time or
  // not.
  EXPECT_FALSE(localFiles(f.path(), patterns, {}).at("old.txt").settled);
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // One hour ahead in nanoseconds. It is passed as the scan's clock, so the test need not wait for
  // the file to settle.
  const int64_t later = nanos(now) + 3600'000'000'000;
  std::map<std::string, LocalFile> first = localFiles(f.path(), patterns, {}, later);
  const LocalFile scanned = first.at("old.txt");
  ASSERT_TRUE(scanned.settled);
  EXPECT_EQ(scanned.mtime_ns, 1600000000123456789);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(scanned.ctime_ns, nanos(st.st_ctim));
  EXPECT_EQ(scanned.ino, st.st_ino);

  // The manifest the entries come from, written (by its time) well after the file's last change.
  saveManifest(f.path(), Manifest{});
  struct timespec written[2] = {{later / 1'000'000'000, 0}, {later / 1'000'000'000, 0}};
  // The manifest's own modification time is part of the check, so it is moved an hour ahead to lie
  // well after the file's last change.
  ASSERT_EQ(::utimensat(AT_FDCWD, manifestPath(f.path()).c_str(), written, 0), 0);

  // A recorded digest that cannot be the content's: seeing it back proves the file was not read.
  const ManifestEntry recorded{4, "recorded", scanned.size, scanned.mtime_ns, scanned.ctime_ns, scanned.ino};
  // Each row alters or omits part of a matching entry, so a comparison dropped from the scan shows
  // up as one named failure. The older entry leaves out change time and inode, and a missing stat
  // must count as a mismatch.
  struct Case {
    const char* what;
    ManifestEntry entry;
    bool reused;
  } cases[] = {
      {"every stat the same", recorded, true},
      {"another size", {4, "recorded", scanned.size + 1, scanned.mtime_ns, scanned.ctime_ns, scanned.ino}, false},
      {"another modification time", {4, "recorded", scanned.size, scanned.mtime_ns + 1, scanned.ctime_ns, scanned.ino}, false},
      {"another change time", {4, "recorded", scanned.size, scanned.mtime_ns, scanned.ctime_ns + 1, scanned.ino}, false},
      {"another inode", {4, "recorded", scanned.size, scanned.mtime_ns, scanned.ctime_ns, scanned.ino + 1}, false},
      {"an older manifest's entry: size and time only", {4, "recorded", scanned.size, scanned.mtime_ns}, false},
      {"no digest", {4, std::nullopt, scanned.size, scanned.mtime_ns, scanned.ctime_ns, scanned.ino}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The modified clock keeps the file itself settled, so the entry alone decides whether the
    // digest is reused.
    LocalFile got = localFiles(f.path(), patterns, {{"old.txt", c.entry}}, later).at("old.txt");
    EXPECT_EQ(got.sha, c.reused ? "recorded" : scanned.sha);
  }

  // Racy: an entry whose times lie within the settling window of the manifest's write.
  ASSERT_EQ(::utimensat(AT_FDCWD, manifestPath(f.path()).c_str(), nullptr, 0), 0);
  // The null times in the call above set the manifest's time to now, close to the file's change
  // time. An edit made just after the write could then carry the same stats, so even a full match
  // is hashed again.
  EXPECT_EQ(localFiles(f.path(), patterns, {{"old.txt", recorded}}, later).at("old.txt").sha, scanned.sha);
  // Puts the late time back. Otherwise the next check would pass because of the fresh manifest and
  // prove nothing about the change time.
  ASSERT_EQ(::utimensat(AT_FDCWD, manifestPath(f.path()).c_str(), written, 0), 0);

  // An edit that keeps the size and sets the modification time back is still seen: the change
  // time moved. (A pause first, so that the edit falls in a later tick of the file system's clock.)
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.file("old.txt", "OLD CONTENT");
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // These two assertions guard the setup. Both texts have 11 bytes and the modification time was
  // set back, so the change time is what is left to give the edit away.
  ASSERT_EQ(st.st_size, scanned.size);
  ASSERT_EQ(nanos(st.st_mtim), scanned.mtime_ns);
  EXPECT_EQ(localFiles(f.path(), patterns, {{"old.txt", recorded}}, later).at("old.txt").sha,
            Sha256Hex("OLD CONTENT"));

  // A file written just now is hashed but its stats are not yet trusted.
  f.file("new.txt", "new");
  EXPECT_FALSE(localFiles(f.path(), patterns, {}).at("new.txt").settled);
}

TEST(Manifest, EntriesOfOlderVersionsAreReadAndReadAgain) {
  // An entry written by a version that kept only size and modification time decodes, and its
  // stats are not written back as if they were whole.
  Folder f;
  f.file(".kiv/manifest.json",
         R"({"remote": "r", "files": {"a.txt": {"version": 2, "sha": "abc", "size": 3, "mtime_ns": 1600000000000000000}},)"
         R"( "conflicts": {}})");
  Manifest m = loadManifest(f.path());
  // The entry leaves out change time and inode, so this also checks that they decode as absent and
  // not as zero.
  EXPECT_EQ(m.files.at("a.txt"), (ManifestEntry{2, "abc", 3, 1600000000000000000}));
  std::string text = encodeManifest(m);
  // Stats are written as a complete set or not at all. A partial set can never match in a scan, so
  // dropping it costs nothing and the next sync stores a full one.
  EXPECT_EQ(text.find("mtime_ns"), std::string::npos) << text;
  // A whole entry goes round.
  m.files["a.txt"] = {2, "abc", 3, 1600000000000000000, 1600000000000000007, uint64_t{1} << 63};
  // The inode is 2 to the power 63, one above the largest signed 64-bit value, so reading or
  // writing it as signed would break the round trip.
  EXPECT_EQ(decodeManifest(encodeManifest(m)), m);
}

TEST(LocalFiles, AnUnreadableFolderEndsTheScan) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Folder f;
  f.file("locked/x.txt", "x");
  ::chmod((f.path() + "/locked").c_str(), 0);
  // Skipping the folder quietly would make its files look deleted here, and the decision table
  // turns that into deletions on the server. EXPECT and not ASSERT, so that the mode is restored
  // below; without that the destructor could not empty the folder.
  EXPECT_THROW(localFiles(f.path(), ignorePatterns(f.path()), {}), std::exception);
  ::chmod((f.path() + "/locked").c_str(), 0755);
}

// Mixes the shapes an entry can take: with full stats, without them, a deletion that has a version
// but no digest, a path outside ASCII, and conflicts with either flag set.
Manifest sample() {
  Manifest m;
  m.remote = "experiments/run 1";
  m.files["a.txt"] = {3, "abc", 12, 1600000000000000001, 1600000000000000002, 42};
  m.files["gone.txt"] = {5, std::nullopt, std::nullopt, std::nullopt};
  m.files["dir/ü.txt"] = {1, "def", std::nullopt, std::nullopt};
  m.conflicts["c.txt"] = {7, std::nullopt, true, false};
  m.conflicts["d.txt"] = {2, "fed", false, true};
  return m;
}

TEST(Manifest, SavedAtomicallyAndReadBack) {
  Folder f;
  EXPECT_EQ(loadManifest(f.path()), Manifest{});  // none yet: an empty manifest
  Manifest m = sample();
  saveManifest(f.path(), m);
  EXPECT_EQ(loadManifest(f.path()), m);
  struct stat st;
  ASSERT_EQ(::stat(manifestPath(f.path()).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((f.path() + "/.kiv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The text goes to a temporary name first and is then moved into place. A leftover would mean
  // that the last step did not happen.
  EXPECT_FALSE(f.has(".kiv/manifest.json.tmp"));
  std::string text = f.read(".kiv/manifest.json");
  EXPECT_NE(text.find("\n \"files\": {"), std::string::npos) << text;  // indented by one space
  EXPECT_NE(text.find("\"remote_deleted\": true"), std::string::npos);

  // Missing dictionaries are empty ones, and a null remote is none.
  f.file(".kiv/manifest.json", "{\"remote\": null}");
  // The file has no "files" and no "conflicts", and must equal a default manifest.
  EXPECT_EQ(loadManifest(f.path()), Manifest{});
}

// Reading a damaged manifest as an empty one would lose the common base of every file, and edits
// on one side would turn into conflicts. So wrong types, a fractional version, a remote with outer
// slashes and a conflict without a version are all refused.
TEST(Manifest, DamagedOnesAreRefusedAndLeftAsTheyAre) {
  const char* damaged[] = {
      "",
      "{\"remote\": \"x\", \"files\": {",
      "[]",
      "{\"remote\": 3}",
      "{\"remote\": \"/x/\"}",
      "{\"files\": []}",
      "{\"files\": {\"a\": 1}}",
      "{\"files\": {\"a\": {\"version\": \"3\", \"sha\": \"x\"}}}",
      "{\"files\": {\"a\": {\"version\": 1.5, \"sha\": \"x\"}}}",
      "{\"files\": {\"a\": {\"version\": 1, \"sha\": 7}}}",
      "{\"conflicts\": {\"a\": {\"version\": 1, \"remote_deleted\": \"no\"}}}",
      "{\"conflicts\": {\"a\": {\"sha\": null}}}",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    Folder f;
    f.file(".kiv/manifest.json", text);
    // try and catch instead of EXPECT_THROW, because the message has to name the file. ADD_FAILURE
    // does not leave the test, so the content check below still runs.
    try {
      loadManifest(f.path());
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      std::string message = e.what();
      EXPECT_NE(message.find(manifestPath(f.path()) + " is damaged"), std::string::npos) << message;
    }
    EXPECT_EQ(f.read(".kiv/manifest.json"), text);
  }
}

TEST(FindManifest, NearestSyncedFolderAtOrAbove) {
  Folder f;
  fs::create_directories(f.path() + "/a/b/c");
  // An empty string means no synced folder up to the root. The search goes above the test's
  // folder, so a manifest in /tmp would upset this check.
  EXPECT_EQ(findManifest(f.path() + "/a/b/c"), "");
  saveManifest(f.path() + "/a", Manifest{});
  EXPECT_EQ(findManifest(f.path() + "/a/b/c"), f.path() + "/a");
  EXPECT_EQ(findManifest(f.path() + "/a"), f.path() + "/a");
  saveManifest(f.path() + "/a/b", Manifest{});
  // The nearer manifest wins over the one in "a". A trailing slash on the start path is accepted
  // and does not show up in the result.
  EXPECT_EQ(findManifest(f.path() + "/a/b/c/"), f.path() + "/a/b");
  // A ".kiv" folder without a manifest does not count.
  fs::create_directories(f.path() + "/a/b/c/.kiv");
  EXPECT_EQ(findManifest(f.path() + "/a/b/c"), f.path() + "/a/b");
}

// A marker is seven characters at the start of a line and then a blank. Eight characters do not
// count, nor does a bare "=======", which ordinary text can contain, for example as a heading's
// underline.
TEST(MergeMarkers, OnlyLineStartsWithASpace) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"<<<<<<< mine\nx\n", true},
      {"a\n>>>>>>> theirs", true},
      {"a\n<<<<<<<\n", false},
      {"a <<<<<<< mine\n", false},
      {"<<<<<<<< mine\n", false},
      {"=======\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hasMergeMarkers(c.text), c.want);
  }
}

// merge, run in-process on a folder whose manifest records conflicts.
class Merge : public testing::ClientEnv {
 protected:
  // Records three kinds of conflict: notes.txt was edited on both sides, gone.txt was deleted on
  // the server at version 4, and fresh.txt has neither a version nor a digest. Each test writes
  // the .theirs file it needs.
  void SetUp() override {
    ClientEnv::SetUp();
    Manifest m;
    m.remote = "r";
    m.files["notes.txt"] = {2, "base-sha", std::nullopt, std::nullopt};
    m.conflicts["notes.txt"] = {3, "their-sha", false, false};
    m.conflicts["gone.txt"] = {4, std::nullopt, true, false};
    m.conflicts["fresh.txt"] = {0, std::nullopt, true, true};
    saveManifest(folder_.path(), m);
    folder_.file("notes.txt", "one\ntwo mine\nthree\nfour\n");
    folder_.file("notes.txt.base", "one\ntwo\nthree\nfour\n");
  }
  std::string at(const std::string& p) const { return folder_.path() + "/" + p; }

  Folder folder_;
};

TEST_F(Merge, Diff3WithoutConflictsMergesAndRecordsTheServerSide) {
  folder_.file("notes.txt.theirs", "one\ntwo\nthree\nfour theirs\n");
  testing::RunResult r = run({"merge", at("notes.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "merged notes.txt; run kiv sync " + folder_.path() + " to push it\n");
  EXPECT_EQ(folder_.read("notes.txt"), "one\ntwo mine\nthree\nfour theirs\n");
  EXPECT_FALSE(folder_.has("notes.txt.theirs"));
  EXPECT_FALSE(folder_.has("notes.txt.base"));
  Manifest m = loadManifest(folder_.path());
  EXPECT_EQ(m.conflicts.count("notes.txt"), 0u);
  // The entry holds the server's version and digest, not those of the merged text. The next sync
  // then finds the local file changed against an unchanged server, which the decision table
  // answers with a push.
  EXPECT_EQ(m.files.at("notes.txt"), (ManifestEntry{3, "their-sha", std::nullopt, std::nullopt}));
  EXPECT_EQ(m.conflicts.size(), 2u);
}

TEST_F(Merge, Diff3WithConflictsLeavesMarkersAndSaysHowMany) {
  folder_.file("notes.txt.theirs", "one\ntwo theirs\nthree\nfour\n");
  ::chmod(at("notes.txt").c_str(), 0755);
  testing::RunResult r = run({"merge", "--take", "", at("notes.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "1 conflict block(s) left in " + at("notes.txt") + ": edit them, then kiv sync " + folder_.path() + "\n");
  // Status 1 here reports blocks left to edit and not a failure, so the message goes to standard
  // output.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(folder_.read("notes.txt"),
            "one\n<<<<<<< mine\ntwo mine\n||||||| base\ntwo\n=======\ntwo theirs\n>>>>>>> theirs\nthree\nfour\n");
  struct stat st;
  ASSERT_EQ(::stat(at("notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // the file keeps its mode
  // The record is gone although markers remain: from here on the file is settled by editing it,
  // not by running merge again.
  EXPECT_EQ(loadManifest(folder_.path()).conflicts.count("notes.txt"), 0u);
}

TEST_F(Merge, TakeTheirsOrMine) {
  folder_.file("notes.txt.theirs", "theirs\n");
  testing::RunResult r = run({"merge", at("notes.txt"), "--take", "theirs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(folder_.read("notes.txt"), "theirs\n");

  folder_.file("gone.txt", "mine\n");
  folder_.file("gone.txt.theirs", "");
  r = run({"merge", at("gone.txt"), "--take", "theirs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(folder_.has("gone.txt"));  // the server side was a deletion
  EXPECT_FALSE(folder_.has("gone.txt.theirs"));
  // The deletion is recorded as version 4 without a digest. The file is gone here as well, so both
  // sides agree.
  EXPECT_EQ(loadManifest(folder_.path()).files.at("gone.txt"), (ManifestEntry{4, std::nullopt, {}, {}}));

  r = run({"merge", at("fresh.txt"), "--take", "mine"});
  EXPECT_EQ(r.status, 0) << r.err;
  Manifest m = loadManifest(folder_.path());
  // notes.txt, gone.txt and fresh.txt were resolved one after the other in this test, so no record
  // may be left.
  EXPECT_TRUE(m.conflicts.empty());
  EXPECT_EQ(m.files.count("fresh.txt"), 0u);  // neither a version nor a digest to agree on
}

TEST_F(Merge, RefusalsChangeNothing) {
  folder_.file("notes.txt.theirs", "theirs\n");
  // Kept as text, so that even a rewrite with the same meaning counts as a change.
  std::string manifest_before = folder_.read(".kiv/manifest.json");
  Folder elsewhere;
  elsewhere.file("x.txt", "x");
  // An existing but empty folder as PATH makes diff3 impossible to find, whether or not the
  // machine has it.
  std::string empty_path = elsewhere.path() + "/bin";
  fs::create_directories(empty_path);
  struct Case {
    std::vector<std::string> args;
    std::string path;  // PATH for the run; "" to keep it
    std::string err;
  } cases[] = {
      {{"merge", elsewhere.path() + "/x.txt"}, "", elsewhere.path() + "/x.txt is not in a synced folder"},
      {{"merge", at("other.txt")}, "", "no conflict recorded for other.txt"},
      {{"merge", at("notes.txt"), "--take", "both"}, "", "--take is mine or theirs"},
      {{"merge", at("gone.txt")}, "", "one side deleted the file: choose --take mine or --take theirs"},
      {{"merge", at("notes.txt")}, empty_path,
       "diff3 is not installed: choose --take mine or --take theirs, or merge by hand"},
      {{"merge"}, "", "usage: kiv merge <file> [--take mine|theirs]"},
  };
  // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    if (!c.path.empty()) ::setenv("PATH", c.path.c_str(), 1);
    // PATH is restored straight after the run and before the checks, so the later cases and tests
    // do not inherit the empty one.
    testing::RunResult r = run(c.args);
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_EQ(folder_.read(".kiv/manifest.json"), manifest_before);
    EXPECT_EQ(folder_.read("notes.txt"), "one\ntwo mine\nthree\nfour\n");
    EXPECT_EQ(folder_.read("notes.txt.theirs"), "theirs\n");
  }
  // A damaged manifest is named, not replaced.
  folder_.file(".kiv/manifest.json", "{oops");
  // --take mine needs neither diff3 nor the .theirs text, but it does need the conflict record, so
  // a manifest that cannot be read stops it too.
  testing::RunResult r = run({"merge", at("notes.txt"), "--take", "mine"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(manifestPath(folder_.path()) + " is damaged"), std::string::npos) << r.err;
  EXPECT_EQ(folder_.read(".kiv/manifest.json"), "{oops");
}

// A server that lists three files and then fails the second download.
class FailingPull : public testing::ClientEnv {};

TEST_F(FailingPull, TheManifestRecordsOnlyWhatCompleted) {
  std::map<std::string, std::string> blobs = {{"a.txt", "first\n"}, {"b.txt", "second\n"}, {"c.txt", "third\n"}};
  nlohmann::json listing = nlohmann::json::array();
  int64_t version = 3;
  for (const auto& [name, content] : blobs) {
    // The map iterates by name, so a.txt gets version 3, b.txt 4 and c.txt 5. The 3 is expected
    // again in the manifest below.
    listing.push_back({{"path", "r/" + name}, {"version", version++}, {"sha", Sha256Hex(content)},
                       {"size", content.size()}, {"actor", "bob"}, {"ts", 1}});
  }
  // The handler refers to the locals above. They are declared before the server and so outlive it.
  kiv::testing::FakeServer fake([&](const kiv::testing::Recorded& r) {
    if (r.target.rfind("/v1/r/lab/files?", 0) == 0) return kiv::testing::Reply{200, nlohmann::json{{"files", listing}}.dump()};
    if (r.target == "/v1/r/lab/blobs/" + Sha256Hex("first\n")) {
      return kiv::testing::Reply{200, "first\n", {{"X-Kiv-Sha256", Sha256Hex("first\n")}, {"X-Kiv-Kind", "file"}}};
    }
    // Catches whatever else is requested, and the download of b.txt is the first to land here.
    return kiv::testing::Reply{500, R"({"error":"internal","message":"the disk is full"})"};
  });
  useServer(fake.url());
  Folder folder;
  folder.file("mine.txt", "local work\n");
  testing::RunResult r = run({"sync", folder.path(), "--remote", "r"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "pulled            a.txt\n");
  EXPECT_NE(r.err.find("the disk is full"), std::string::npos) << r.err;
  Manifest m = loadManifest(folder.path());
  EXPECT_EQ(m.remote, "r");
  // The whole map is compared, so entries for b.txt, c.txt or mine.txt would fail. a.txt has a
  // digest but no stats, so the next scan has to read it.
  std::map<std::string, ManifestEntry> want = {{"a.txt", {3, Sha256Hex("first\n"), std::nullopt, std::nullopt}}};
  EXPECT_EQ(m.files, want);
  EXPECT_EQ(folder.read("a.txt"), "first\n");
  EXPECT_FALSE(folder.has("b.txt"));
  // A partial download has this suffix. One left behind would look like a local file on the next
  // scan unless a pattern covered it.
  EXPECT_FALSE(folder.has("b.txt.kivpart"));
  EXPECT_FALSE(folder.has("c.txt"));
  EXPECT_EQ(folder.read("mine.txt"), "local work\n");
}

}  // namespace
}  // namespace kiv::client
