// Folders packed as tar streams and unpacked again: what survives the round trip, that the same
// folder always gives the same bytes, and that no archive can make extraction write outside its
// destination.
#include <archive.h>
#include <fcntl.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "client/tar.hpp"

namespace kiv::client {
namespace {

namespace fs = std::filesystem;

// Each test, and each hostile case, makes its own directory as a local, so trees and archives
// never mix and the removal also runs when an ASSERT returns early.
class Scratch {
 public:
  Scratch() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string rather
    // than a literal.
    std::string pattern = (fs::temp_directory_path() / "kiv-tar-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(path_); }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An ofstream does not create directories, hence the parents first. An existing file is truncated,
// which the round trip uses to plant "edited" over an extracted file.
void spill(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as "", so comparing with non-empty content also proves the
// file exists, while an empty file needs a check of its own.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string packed(const std::string& folder) {
  std::string bytes;
  writeTar([&](std::string_view b) { bytes.append(b); }, folder);
  return bytes;
}

// Each entry's name with its modification time (seconds, nanoseconds) as the archive holds it.
std::map<std::string, std::pair<int64_t, long>> mtimes(const std::string& tar) {
  std::map<std::string, std::pair<int64_t, long>> out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, tar.data(), tar.size()), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  // The reader owns `entry` and reuses it, so it is not freed here. Any result but ARCHIVE_OK ends
  // the loop, so a damaged archive yields a shorter map, which the caller's size check catches.
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    out[archive_entry_pathname(entry)] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  }
  archive_read_free(a);
  return out;
}

// Gives "" when nothing was thrown, so a caller looking for text in the message fails on a missing
// exception as well as on a wrong one.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Tar, RoundTripKeepsNamesContentsAndTheExecutableBit) {
  Scratch s;
  std::string src = s.at("src");
  // The last component alone is 204 bytes, beyond the 100-byte name field of a plain ustar header,
  // so this path survives only through a format extension.
  std::string long_dir = std::string(120, 'd') + "/" + std::string(150, 'e');
  std::string long_name = long_dir + "/" + std::string(200, 'f') + ".txt";
  spill(src + "/" + long_name, "deep");
  spill(src + "/empty", "");
  spill(src + "/caf\xc3\xa9 \xe2\x98\x95.txt", "utf-8 name");
  spill(src + "/bin/run.sh", "#!/bin/sh\necho hi\n");
  ::chmod((src + "/bin/run.sh").c_str(), 0700);
  // 70000 is no multiple of tar's 512-byte block: the data fills 137 blocks with 144 bytes of
  // padding, which must not turn up in the extracted file.
  spill(src + "/a/b/c.txt", std::string(70000, 'x'));
  fs::create_directories(src + "/hollow");
  fs::create_symlink("/etc/passwd", src + "/link");  // links are not packed

  // A synced folder's state, here and deeper down, is not packed.
  spill(src + "/.kiv/manifest.json", "{}");
  spill(src + "/a/.kiv/manifest.json", "{}");

  std::string first = packed(src);
  EXPECT_EQ(packed(src), first) << "the same folder must give the same bytes";
  // Each entry carries its file's modification time, whole seconds.
  struct timespec times[2] = {{1600000000, 999999999}, {1600000000, 999999999}};
  // The nanoseconds sit just below the next second, so rounding would give 1600000001 where
  // cutting off gives the expected 1600000000.
  ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/empty").c_str(), times, 0), 0);
  std::string touched = packed(src);
  EXPECT_NE(touched, first);
  std::map<std::string, std::pair<int64_t, long>> stamps = mtimes(touched);
  EXPECT_EQ(stamps.count(".kiv/manifest.json") + stamps.count("a/.kiv/manifest.json"), 0u);
  // The five are the long name, empty, the UTF-8 name, bin/run.sh and a/b/c.txt; the link, the
  // hollow folder and both manifests leave no entry.
  ASSERT_EQ(stamps.size(), 5u);
  for (const auto& [name, stamp] : stamps) {
    SCOPED_TRACE(name);
    struct stat file;
    ASSERT_EQ(::stat((src + "/" + name).c_str(), &file), 0);
    EXPECT_EQ(stamp, (std::pair<int64_t, long>{file.st_mtim.tv_sec, 0}));
  }
  EXPECT_EQ(stamps.at("empty").first, 1600000000);
  EXPECT_EQ(packed(src), touched);
  first = touched;

  spill(s.at("blob.tar"), first);
  extractTar(s.at("blob.tar"), s.at("out"));
  EXPECT_EQ(slurp(s.at("out/" + long_name)), "deep");
  EXPECT_TRUE(fs::is_regular_file(s.at("out/empty")));
  EXPECT_EQ(fs::file_size(s.at("out/empty")), 0u);
  EXPECT_EQ(slurp(s.at("out/caf\xc3\xa9 \xe2\x98\x95.txt")), "utf-8 name");
  EXPECT_EQ(slurp(s.at("out/a/b/c.txt")), std::string(70000, 'x'));
  EXPECT_EQ(slurp(s.at("out/bin/run.sh")), "#!/bin/sh\necho hi\n");
  struct stat st;
  ASSERT_EQ(::stat(s.at("out/bin/run.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat(s.at("out/empty").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);
  // symlink_status looks at the link itself, so even a dangling link would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.at("out/link"))));
  EXPECT_FALSE(fs::exists(s.at("out/hollow")));

  // Extracting again over the first result replaces the files in place.
  spill(s.at("out/a/b/c.txt"), "edited");
  extractTar(s.at("blob.tar"), s.at("out"));
  EXPECT_EQ(slurp(s.at("out/a/b/c.txt")), std::string(70000, 'x'));
}

// The secret lies two levels down beside a harmless file. A count of zero shows that the refusal
// comes before even a.txt or a header has reached the sink.
TEST(Tar, SecretAnywhereInTheFolderStopsBeforeAnyByte) {
  Scratch s;
  spill(s.at("src/a.txt"), "fine");
  spill(s.at("src/home/.ssh/id_ed25519"), "key");
  size_t written = 0;
  std::string error = failure([&] { writeTar([&](std::string_view b) { written += b.size(); }, s.at("src")); });
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  EXPECT_NE(error.find(".ssh"), std::string::npos) << error;
  EXPECT_EQ(written, 0u);
}

// Both files leave plenty to write after the first throw. A flush or end-of-archive block sent
// during cleanup would raise `calls` to 2, and the message must arrive unchanged.
TEST(Tar, SinkErrorEndsThePackingAndNothingMoreReachesIt) {
  Scratch s;
  spill(s.at("src/a.bin"), std::string(100000, 'a'));
  spill(s.at("src/b.bin"), std::string(100000, 'b'));
  int calls = 0;
  std::string error = failure([&] {
    writeTar(
        [&](std::string_view) {
          ++calls;
          throw std::runtime_error("room is full");
        },
        s.at("src"));
  });
  EXPECT_EQ(error, "room is full");
  EXPECT_EQ(calls, 1);
}

// The defaults describe a plain file, so {"never"} is enough for one. `link` counts only for
// AE_IFLNK and AE_IFREG, where a non-empty value makes the entry a hard link.
struct Entry {
  std::string name;
  unsigned type = AE_IFREG;
  std::string content = "payload";
  std::string link;  // the target of a symbolic or hard link entry
};

// Uses libarchive directly because writeTar only packs real folders and leaves links out. A failed
// ASSERT returns from this helper only, not from the calling test.
void writeArchive(const std::string& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_copy_symlink(entry, e.link.c_str());
    if (!e.link.empty() && e.type == AE_IFREG) archive_entry_copy_hardlink(entry, e.link.c_str());
    // Only plain files carry data; links and directories declare size 0, so the header agrees with
    // the bytes that follow.
    bool data = e.type == AE_IFREG && e.link.empty();
    archive_entry_set_size(entry, data ? static_cast<int64_t>(e.content.size()) : 0);
    // libarchive's warning code is negative but above its failure codes, so this accepts success
    // and warnings alike.
    ASSERT_GE(archive_write_header(a, entry), ARCHIVE_WARN);
    if (data) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Every file below `dir`, links included, as relative names.
std::set<std::string> tree(const std::string& dir) {
  // The iterator does not descend into linked directories by default. Subdirectories are inserted
  // too, so a stray empty one also shows up in the comparison.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

TEST(Tar, HostileArchivesWriteNothingOutsideTheDestination) {
  struct Case {
    const char* what;
    Entry bad;
    const char* planted_link;  // a link made inside the destination before extracting, to "outside"
    const char* refusal;       // the name the refusal carries
  };
  // Relative escapes aim at "outside", a sibling of "dest". In "a/../../outside/escape" the first
  // ".." only cancels "a" and the second leaves "dest", so a check of the leading component would
  // miss it.
  const Case cases[] = {
      {"absolute name", {"/tmp/kiv-escape-abs"}, nullptr, "/tmp/kiv-escape-abs"},
      {"parent name", {"../outside/escape"}, nullptr, "../outside/escape"},
      {"parent after cleaning", {"a/../../outside/escape"}, nullptr, "a/../../outside/escape"},
      {"symbolic link entry", {"ln", AE_IFLNK, "", "../outside"}, nullptr, "ln"},
      {"hard link entry", {"hard", AE_IFREG, "", "../outside/keep"}, nullptr, "hard"},
      {"directory entry", {"dir/", AE_IFDIR, ""}, nullptr, "dir/"},
      {"link already in the destination", {"planted/escape"}, "planted", "planted/escape"},
      {"link deeper in the destination", {"sub/planted/escape"}, "sub/planted", "sub/planted/escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    spill(s.at("outside/keep"), "keep");
    fs::create_directories(s.at("dest"));
    if (c.planted_link) {
      fs::create_directories(fs::path(s.at("dest/") + c.planted_link).parent_path());
      fs::create_symlink(s.at("outside"), s.at("dest/") + c.planted_link);
    }
    // The bad entry stands between two good ones: the first must be extracted, and the last must
    // not be reached.
    writeArchive(s.at("hostile.tar"), {{"ok/first"}, c.bad, {"never"}});
    std::string error = failure([&] { extractTar(s.at("hostile.tar"), s.at("dest")); });
    // rfind with position 0 matches only at the start, so this is a prefix test; the empty string
    // from a missing exception fails it.
    EXPECT_EQ(error.rfind(std::string("refused to extract ") + c.refusal, 0), 0u) << error;
    EXPECT_EQ(slurp(s.at("dest/ok/first")), "payload") << "entries before the refusal stay";
    EXPECT_FALSE(fs::exists(s.at("dest/never")));
    EXPECT_EQ(tree(s.at("outside")), std::set<std::string>{"keep"});
    EXPECT_EQ(slurp(s.at("outside/keep")), "keep");
    // This path lies outside the scratch directory, so the destructor would not remove it.
    EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/kiv-escape-abs")));
  }
}

// Here the link is the entry's final name, which gets replaced, whereas a link among its parent
// directories is refused in the hostile cases.
TEST(Tar, LinkAtAFilesOwnNameIsReplacedNotFollowed) {
  Scratch s;
  spill(s.at("outside/keep"), "keep");
  fs::create_directories(s.at("dest"));
  fs::create_symlink(s.at("outside/keep"), s.at("dest/keep"));
  // The hard link shares its inode with outside/keep, so truncating and rewriting it in place
  // would change the outside file; the name has to get a new file.
  fs::create_hard_link(s.at("outside/keep"), s.at("dest/hard"));
  writeArchive(s.at("a.tar"), {{"keep", AE_IFREG, "new"}, {"hard", AE_IFREG, "new"}});
  extractTar(s.at("a.tar"), s.at("dest"));
  EXPECT_EQ(slurp(s.at("outside/keep")), "keep");
  EXPECT_FALSE(fs::is_symlink(s.at("dest/keep")));
  EXPECT_EQ(slurp(s.at("dest/keep")), "new");
  EXPECT_EQ(slurp(s.at("dest/hard")), "new");
}

}  // namespace
}  // namespace kiv::client
