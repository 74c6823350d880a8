// Two agents keeping their own folders in step with one room prefix through the real client and
// server: pushes, pulls, deletions both ways, conflicts resolved by merge, dry runs, ignore rules
// on both sides, and a sync that the server stops halfway.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "integration/client_room.hpp"
#include "store/operator.hpp"
#include "store/store.hpp"

namespace kiv::testkit {
namespace {

namespace fs = std::filesystem;

// Runs rounds of sync and merge on two temporary folders that meet only through the server, and
// checks the printed result lines, the files in each folder and the server's listing. annSync and
// bobSync run the client with each agent's own machine and folder, while a() and b() turn a
// relative name into a path there. The first sync of a folder names the remote prefix; the
// manifest in its .kiv folder keeps that and the files already synced, so later calls leave
// --remote out. The order of edits and syncs is the scenario itself: ann can pull or conflict only
// with what bob has already sent.
bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// The result lines of a sync as "label item", whatever their order on screen.
std::set<std::string> lines(const std::string& out) {
  std::set<std::string> set;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Labels fill 17 columns and the item starts after one more space. For "pushed", 12 spaces and
    // "a.txt", gap is 18 and the last label character is at 5, giving "pushed a.txt". "deleted on
    // server" uses all 17 columns. A line too short to hold an item yields its label and a space.
    size_t gap = line.find_first_not_of(' ', 17);
    set.insert(line.substr(0, line.find_last_not_of(' ', 16) + 1) + " " + (gap == std::string::npos ? "" : line.substr(gap)));
  }
  return set;
}

// Every file of a folder with its content, the manifest included.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // Keys are paths relative to the folder, such as ".kiv/manifest.json". Empty folders leave no
    // trace in the result.
    if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = slurp(e.path().string());
  }
  return files;
}

class ClientSync : public ClientRoom {
 protected:
  void SetUp() override {
    // Must come first: it starts the server and creates the room that both joins need.
    ClientRoom::SetUp();
    join(ann_, "ann");
    join(bob_, "bob");
  }

  std::string a(const std::string& p) const { return ann_dir_.path() + "/" + p; }
  std::string b(const std::string& p) const { return bob_dir_.path() + "/" + p; }

  CliResult annSync(std::vector<std::string> extra = {}) const { return syncOn(ann_, ann_dir_, extra); }
  CliResult bobSync(std::vector<std::string> extra = {}) const { return syncOn(bob_, bob_dir_, extra); }
  static CliResult syncOn(const Machine& m, const TempDir& dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {"sync", dir.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return m.run(args);
  }

  // The newest version of every file under the prefix on the server, as `ls` prints them.
  std::string serverFiles() const {
    // Asks through ann's machine, whichever agent synced last, as the listing is the server's. The
    // check is an EXPECT because ASSERT macros work only in functions that return void.
    CliResult r = ann_.run({"ls", "shared/", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    nlohmann::json files = nlohmann::json::parse(r.out);
    std::string out;
    for (const auto& f : files) out += f["path"].get<std::string>() + " v" + std::to_string(f["version"].get<int>()) + "\n";
    return out;
  }

  // The raw text, so a test can compare it byte for byte or cut it; "" before the first sync has
  // written one.
  std::string manifest(const TempDir& dir) const { return slurp(dir.path() + "/.kiv/manifest.json"); }

  Machine ann_;
  Machine bob_;
  TempDir ann_dir_;
  TempDir bob_dir_;
};

TEST_F(ClientSync, PushPullAndDeletionsTravelBothWays) {
  spill(a("a.txt"), "first\n");
  spill(a("sub/b.txt"), "second\n");
  // "/shared/" here and "shared" in bob's first sync name the same prefix: outer slashes do not
  // count.
  CliResult r = annSync({"--remote", "/shared/", "-m", "start"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pushed            a.txt\npushed            sub/b.txt\n");
  EXPECT_EQ(serverFiles(), "shared/a.txt v1\nshared/sub/b.txt v1\n");
  r = annSync();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "in sync with \"shared\"\n");

  // Bob's folder is empty and has no record of these files, so their absence means "not yet
  // pulled". Only a file that an earlier sync recorded can count as deleted, as sub/b.txt does
  // below.
  r = bobSync({"--remote", "shared"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pulled            a.txt\npulled            sub/b.txt\n");
  EXPECT_EQ(slurp(b("sub/b.txt")), "second\n");

  spill(b("a.txt"), "first, edited by bob\n");
  EXPECT_EQ(bobSync().out, "pushed            a.txt\n");
  EXPECT_EQ(annSync().out, "pulled            a.txt\n");
  EXPECT_EQ(slurp(a("a.txt")), "first, edited by bob\n");

  fs::remove(a("sub/b.txt"));
  r = annSync();
  EXPECT_EQ(r.out, "deleted on server sub/b.txt\n") << r.err;
  // a.txt is at v2 through bob's edit; the deleted file is no longer listed.
  EXPECT_EQ(serverFiles(), "shared/a.txt v2\n");
  EXPECT_EQ(bobSync().out, "deleted here      sub/b.txt\n");
  EXPECT_FALSE(exists(b("sub/b.txt")));

  // A deletion on the server arrives as one too, and a file deleted there may come back here.
  fs::remove(b("a.txt"));
  EXPECT_EQ(bobSync().out, "deleted on server a.txt\n");
  EXPECT_EQ(annSync().out, "deleted here      a.txt\n");
  spill(a("a.txt"), "back again\n");
  // The deletion was settled on both sides, so a file of the same name is pushed as a new one and
  // is no conflict.
  EXPECT_EQ(annSync().out, "pushed            a.txt\n");
  EXPECT_EQ(bobSync().out, "pulled            a.txt\n");
  EXPECT_EQ(slurp(b("a.txt")), "back again\n");
  EXPECT_EQ(annSync().out, "in sync with \"shared\"\n");
  EXPECT_EQ(bobSync().out, "in sync with \"shared\"\n");
}

// Every decision of the table at once: each case has its own file, both agents act, ann syncs.
TEST_F(ClientSync, EveryDecisionWithTwoAgentsThenMergeAndResync) {
  struct Case {
    std::string name;
    std::optional<std::string> start;  // agreed by both before the round; nullopt for none
    std::optional<std::string> bob;    // bob's content after his sync; nullopt for deleted or absent
    std::optional<std::string> ann;    // ann's local content; nullopt for deleted or absent
    std::string line;                  // ann's result line, "" for none
    // What the conflict writes to name.theirs, the server's content. Its presence also marks the
    // case as a conflict in the checks below.
    std::optional<std::string> theirs;
    // What the conflict writes to name.base, the last agreed content; nullopt where nothing was
    // agreed, as for new-different.txt.
    std::optional<std::string> base;
  } cases[] = {
      {"unchanged.txt", "same\n", "same\n", "same\n", "", {}, {}},
      {"changed-here.txt", "v1\n", "v1\n", "mine\n", "pushed changed-here.txt", {}, {}},
      {"changed-there.txt", "v1\n", "theirs\n", "v1\n", "pulled changed-there.txt", {}, {}},
      {"deleted-here.txt", "v1\n", "v1\n", {}, "deleted on server deleted-here.txt", {}, {}},
      {"deleted-there.txt", "v1\n", {}, "v1\n", "deleted here deleted-there.txt", {}, {}},
      {"both.txt", "one\ntwo\nthree\n", "one\ntwo\nTHREE\n", "ONE\ntwo\nthree\n",
       "CONFLICT both.txt (both changed: both.txt.theirs written; kiv merge " + a("both.txt") + ")",
       "one\ntwo\nTHREE\n", "one\ntwo\nthree\n"},
      {"gone-here.txt", "v1\n", "theirs\n", {},
       "CONFLICT gone-here.txt (both changed: gone-here.txt.theirs written; kiv merge " + a("gone-here.txt") + ")",
       "theirs\n", "v1\n"},
      {"new-equal.txt", {}, "equal\n", "equal\n", "", {}, {}},
      {"new-different.txt", {}, "bob's\n", "ann's\n",
       "CONFLICT new-different.txt (both changed: new-different.txt.theirs written; kiv merge " +
           a("new-different.txt") + ")",
       "bob's\n", {}},
  };
  for (const Case& c : cases) {
    // First the agreed state: ann pushes these files and bob pulls them, so both manifests start
    // from the same contents.
    if (c.start) spill(a(c.name), *c.start);
  }
  ASSERT_EQ(annSync({"--remote", "shared"}).status, 0);
  ASSERT_EQ(bobSync({"--remote", "shared"}).status, 0);
  for (const Case& c : cases) {
    // Writes only real changes, so an unchanged file is not touched after the first sync. For a
    // new file start is nullopt, which differs from any content, so it is written.
    if (c.bob && c.bob != c.start) spill(b(c.name), *c.bob);
    if (!c.bob && c.start) fs::remove(b(c.name));
    if (c.ann && c.ann != c.start) spill(a(c.name), *c.ann);
    if (!c.ann && c.start) fs::remove(a(c.name));
  }
  // Bob goes first and meets no conflict, as the server still holds the agreed state. His edits
  // and deletions must be there before ann's sync has something to decide.
  CliResult bob = bobSync();
  ASSERT_EQ(bob.status, 0) << bob.out << bob.err;
  CliResult r = annSync();
  // Conflicts make the status 1, but they are results, not errors: stderr stays empty and the
  // other files are still synced.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  std::set<std::string> got = lines(r.out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.line.empty()) {
      EXPECT_EQ(got.count(c.line), 1u) << r.out;
    }
    bool conflict = c.theirs.has_value();
    // A conflict leaves the local file as it was; everything else ends with bob's content here.
    bool ann_wins = c.line.rfind("pushed", 0) == 0 || c.line.rfind("deleted on server", 0) == 0;
    // What ann's folder must hold afterwards. changed-there.txt is pulled, so bob's "theirs" is
    // expected; deleted-here.txt is ann's decision, so the file must be absent; gone-here.txt is a
    // conflict, so it stays deleted even though its .theirs file appears. In the cases without a
    // line both contents are equal.
    std::optional<std::string> here = conflict || ann_wins ? c.ann : c.bob;
    EXPECT_EQ(exists(a(c.name)), here.has_value());
    if (here) {
      EXPECT_EQ(slurp(a(c.name)), *here);
    }
    EXPECT_EQ(exists(a(c.name + ".theirs")), conflict);
    if (c.theirs) {
      EXPECT_EQ(slurp(a(c.name + ".theirs")), *c.theirs);
    }
    EXPECT_EQ(exists(a(c.name + ".base")), c.base.has_value());
    if (c.base) {
      EXPECT_EQ(slurp(a(c.name + ".base")), *c.base);
    }
  }
  // Nine cases less the two silent ones, unchanged.txt and new-equal.txt. The count catches a line
  // that the table does not expect.
  EXPECT_EQ(got.size(), 7u) << r.out;

  // Until merged, every sync says so and fails; the conflict files stay as they are.
  r = annSync();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out), (std::set<std::string>{
                              "CONFLICT both.txt (unresolved: kiv merge " + a("both.txt") + ")",
                              "CONFLICT gone-here.txt (unresolved: kiv merge " + a("gone-here.txt") + ")",
                              "CONFLICT new-different.txt (unresolved: kiv merge " + a("new-different.txt") + ")",
                          }));
  EXPECT_EQ(slurp(a("both.txt.theirs")), "one\ntwo\nTHREE\n");

  // merge: diff3 joins the two edits; the deleted side takes the server's; the new file keeps ann's.
  r = ann_.run({"merge", a("both.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "merged both.txt; run kiv sync " + ann_dir_.path() + " to push it\n");
  // Against the base one, two, three, ann changed the first line and bob the third. The edits do
  // not overlap, so both are kept.
  EXPECT_EQ(slurp(a("both.txt")), "ONE\ntwo\nTHREE\n");
  r = ann_.run({"merge", a("gone-here.txt")});
  // An edit and a deletion cannot be joined line by line, so the command asks for a side instead
  // of choosing one.
  EXPECT_EQ(r.err, "error: one side deleted the file: choose --take mine or --take theirs\n");
  EXPECT_EQ(ann_.run({"merge", a("gone-here.txt"), "--take", "theirs"}).status, 0);
  EXPECT_EQ(slurp(a("gone-here.txt")), "theirs\n");
  EXPECT_EQ(ann_.run({"merge", a("new-different.txt"), "--take", "mine"}).status, 0);
  // A merge also removes its helper files. new-different.txt.base is not in the list because it
  // was never written.
  for (const char* left : {"both.txt.theirs", "both.txt.base", "gone-here.txt.theirs", "new-different.txt.theirs"}) {
    EXPECT_FALSE(exists(a(left))) << left;
  }

  r = annSync();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // gone-here.txt is missing on purpose: ann took the server's content, so there is nothing to
  // push.
  EXPECT_EQ(lines(r.out), (std::set<std::string>{"pushed both.txt", "pushed new-different.txt"}));
  r = bobSync();
  // Bob now receives ann's side of the earlier round as well as the two merged files. His own
  // changes, such as changed-there.txt, give no line.
  EXPECT_EQ(lines(r.out), (std::set<std::string>{"pulled both.txt", "pulled changed-here.txt",
                                                 "deleted here deleted-here.txt", "pulled new-different.txt"}))
      << r.err;
  EXPECT_EQ(slurp(b("both.txt")), "ONE\ntwo\nTHREE\n");
  EXPECT_EQ(slurp(b("new-different.txt")), "ann's\n");
  EXPECT_EQ(annSync().out, "in sync with \"shared\"\n");
  EXPECT_EQ(bobSync().out, "in sync with \"shared\"\n");
}

TEST_F(ClientSync, AMergeThatLeavesMarkersIsNotPushed) {
  spill(a("notes.txt"), "line\n");
  annSync({"--remote", "shared"});
  bobSync({"--remote", "shared"});
  spill(b("notes.txt"), "bob's line\n");
  bobSync();
  // Both agents change the same single line, so unlike in the test above the merge cannot join the
  // edits and leaves a conflict block.
  spill(a("notes.txt"), "ann's line\n");
  EXPECT_EQ(annSync().status, 1);
  CliResult r = ann_.run({"merge", a("notes.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "1 conflict block(s) left in " + a("notes.txt") + ": edit them, then kiv sync " + ann_dir_.path() + "\n");
  EXPECT_EQ(r.err, "");
  r = annSync();
  EXPECT_EQ(r.status, 1);
  // The merge has ended the conflict state, so only the check of the content keeps the markers
  // from reaching bob.
  EXPECT_EQ(r.out, "REFUSED           notes.txt: it holds unresolved merge markers\n");
  // Taking the markers out is enough; no further merge command is needed before the push.
  spill(a("notes.txt"), "both lines\n");
  EXPECT_EQ(annSync().out, "pushed            notes.txt\n");
  EXPECT_EQ(bobSync().out, "pulled            notes.txt\n");
}

TEST_F(ClientSync, AnEditThatKeepsSizeAndTimeIsNeverMissed) {
  // A file last changed (content and times) well before the first sync, so that sync records
  // its stats and the next one may skip reading it.
  spill(a("notes.txt"), "version one\n");
  // The first entry is the access time, the second the modification time.
  struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a("notes.txt").c_str(), old, 0), 0);
  // utimensat can set those two times but not the change time, which the call itself moves to the
  // present. The pause lets that one grow old too.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(annSync({"--remote", "shared"}).status, 0);
  // Proves that the stats were recorded. Without them the next sync would have to read the file
  // anyway, and the test would not reach the case it is about.
  EXPECT_NE(manifest(ann_dir_).find("\"ctime_ns\""), std::string::npos) << manifest(ann_dir_);

  // Edited here with the same size, and its modification time set back by the tool; meanwhile
  // bob changes it on the server.
  spill(a("notes.txt"), "VERSION ONE\n");
  // Both texts are 12 bytes long and the modification time is the old one again, so of these stats
  // only the change time tells that the file was edited.
  ASSERT_EQ(::utimensat(AT_FDCWD, a("notes.txt").c_str(), old, 0), 0);
  spill(b("notes.txt"), "bob's version\n");
  // Writes straight to the server; bob's folder is never synced in this test.
  ASSERT_EQ(bob_.run({"put", b("notes.txt"), "shared/notes.txt", "--force"}).status, 0);

  // Both sides changed: a conflict, and the local edit stays.
  CliResult r = annSync();
  // Had the edit been missed, ann's file would have counted as unchanged, and the sync would have
  // pulled bob's version over it.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out), (std::set<std::string>{"CONFLICT notes.txt (both changed: notes.txt.theirs written; kiv merge " +
                                                 a("notes.txt") + ")"}))
      << r.out;
  EXPECT_EQ(slurp(a("notes.txt")), "VERSION ONE\n");
  EXPECT_EQ(slurp(a("notes.txt.theirs")), "bob's version\n");
}

TEST_F(ClientSync, ADryRunChangesNothingAnywhere) {
  spill(a("kept.txt"), "kept\n");
  spill(a("both.txt"), "base\n");
  spill(a("gone.txt"), "gone\n");
  annSync({"--remote", "shared"});
  bobSync({"--remote", "shared"});
  CliResult r = annSync({"--dry-run"});
  EXPECT_EQ(r.status, 0);
  // With nothing to do, the line says that it was a dry run, and the status is 0.
  EXPECT_EQ(r.out, "dry run: in sync with \"shared\"\n");

  spill(b("both.txt"), "bob\n");
  spill(b("new-there.txt"), "new\n");
  fs::remove(b("gone.txt"));
  bobSync();
  spill(a("both.txt"), "ann\n");
  spill(a("new-here.txt"), "new here\n");
  fs::remove(a("kept.txt"));
  // Both pictures are taken after the last edit and right before the dry run. The snapshot
  // includes the manifest, so a dry run that updated its records would be noticed too.
  std::string listing = serverFiles();
  std::map<std::string, std::string> before = snapshot(ann_dir_.path());
  r = annSync({"--dry-run", "--json"});
  // A conflict gives status 1 in a dry run as well, so a script can ask in advance.
  EXPECT_EQ(r.status, 1);
  // One file for each kind of result. The comparison includes the order, which is by file name and
  // not by label.
  nlohmann::json want = nlohmann::json::array({{{"label", "CONFLICT"}, {"item", "both.txt"}},
                                               {{"label", "deleted here"}, {"item", "gone.txt"}},
                                               {{"label", "deleted on server"}, {"item", "kept.txt"}},
                                               {{"label", "pushed"}, {"item", "new-here.txt"}},
                                               {{"label", "pulled"}, {"item", "new-there.txt"}}});
  EXPECT_EQ(nlohmann::json::parse(r.out), want);
  EXPECT_EQ(snapshot(ann_dir_.path()), before);
  EXPECT_EQ(serverFiles(), listing);
  // The same decisions for real.
  r = annSync({"--json"});
  EXPECT_EQ(nlohmann::json::parse(r.out)[1], want[1]);
  EXPECT_TRUE(exists(a("both.txt.theirs")));
}

TEST_F(ClientSync, IgnoredFoldersAreIgnoredAtAnyDepthOnBothSides) {
  // bob puts files that a sync must neither pull nor, not having pulled them, delete.
  spill(b("x.pyc"), "compiled\n");
  for (const char* remote : {"shared/pkg/__pycache__/mod.pyc", "shared/pkg/__pycache__/notes.txt",
                             "shared/deep/out/log.txt", "shared/.git/HEAD"}) {
    // put sends one file directly and does not go through the ignore rules of a sync, so it can
    // place files that a sync would leave out.
    CliResult put = bob_.run({"put", b("x.pyc"), remote});
    ASSERT_EQ(put.status, 0) << put.err;
  }
  // The first line is a comment. "out/" names a folder at any depth, so it covers both
  // out/result.bin and deep/out/log.txt.
  spill(a(".kivignore"), "# build output\nout/\n");
  spill(a("pkg/mod.py"), "code\n");
  spill(a("pkg/__pycache__/mod.pyc"), "local bytes\n");
  spill(a("out/result.bin"), "local\n");
  spill(a("deep/out/log.txt"), "local\n");
  CliResult r = annSync({"--remote", "shared"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The ignore file itself is shared like any other. __pycache__ is left out although the file
  // does not name it.
  EXPECT_EQ(r.out, "pushed            .kivignore\npushed            pkg/mod.py\n");
  EXPECT_EQ(annSync().out, "in sync with \"shared\"\n");
  // Bob's four files are all still there at v1: ann's sync did not delete them for being absent
  // from her folder, and deep/out/log.txt, which differs on the two sides, was neither replaced
  // nor reported as a conflict.
  EXPECT_EQ(serverFiles(), "shared/.git/HEAD v1\nshared/.kivignore v1\nshared/deep/out/log.txt v1\n"
                           "shared/pkg/__pycache__/mod.pyc v1\nshared/pkg/__pycache__/notes.txt v1\n"
                           "shared/pkg/mod.py v1\n");
  // The server has "compiled" under this same path, and the local bytes stay.
  EXPECT_EQ(slurp(a("pkg/__pycache__/mod.pyc")), "local bytes\n");
  EXPECT_FALSE(exists(a("pkg/__pycache__/notes.txt")));
  EXPECT_FALSE(exists(a(".git")));
}

TEST_F(ClientSync, RefusedFilesAreNamedAndTheRestStillSyncs) {
  spill(a(".env"), "TOKEN=1\n");
  spill(a("notes.txt"), "a\n<<<<<<< mine\nb\n=======\nc\n>>>>>>> theirs\n");
  spill(a("ok.txt"), "fine\n");
  // The byte e9 followed by a dot is not valid UTF-8. Such a name needs a file system that accepts
  // arbitrary bytes.
  spill(a("latin-\xe9.txt"), "a name that is not UTF-8\n");
  spill(a("notes (1).txt"), "outside the room's path rule\n");
  CliResult r = annSync({"--remote", "shared"});
  EXPECT_EQ(r.status, 1);
  std::set<std::string> got = lines(r.out);
  // The rule is applied to the full path on the server, so the message shows the prefix too.
  EXPECT_EQ(got.count("REFUSED notes (1).txt: invalid path \"shared/notes (1).txt\": relative, letters, digits and "
                      "._@=+,- / only"),
            1u)
      << r.out;
  // The offending byte is printed as an escape inside quotes, so the output itself stays readable
  // text.
  EXPECT_EQ(got.count("REFUSED \"latin-\\xe9.txt\": not a UTF-8 path inside this folder"), 1u) << r.out;
  EXPECT_EQ(got.count("REFUSED notes.txt: it holds unresolved merge markers"), 1u) << r.out;
  EXPECT_EQ(got.count("pushed ok.txt"), 1u);
  // Four refusals and one push.
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(r.out.rfind("REFUSED           .env: ", 0), 0u) << r.out;
  EXPECT_EQ(serverFiles(), "shared/ok.txt v1\n");
  EXPECT_EQ(CountRows(*server_, "chunks"), 1) << "only ok.txt's content was sent";
}

TEST_F(ClientSync, NothingOutsideTheFolderOrInTheWayIsWrittenOver) {
  spill(a("notes.txt"), "base\n");
  annSync({"--remote", "shared"});
  bobSync({"--remote", "shared"});
  spill(b("notes.txt"), "bob\n");
  // For bob, link is an ordinary folder, so the file reaches the server as link/x.txt.
  spill(b("link/x.txt"), "through a link\n");
  bobSync();
  // Here, a folder of the same name is a link out of the synced folder, and a file of ann's own
  // has the name a conflict file would take.
  TempDir outside;
  // Writing link/x.txt in ann's folder would follow this link and put the file into the outside
  // folder.
  fs::create_directory_symlink(outside.path(), a("link"));
  spill(a("notes.txt"), "ann\n");
  spill(a("notes.txt.theirs"), "ann's own notes\n");
  CliResult r = annSync();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out), (std::set<std::string>{"REFUSED link/x.txt: a folder on its way is a link",
                                                 "REFUSED notes.txt: notes.txt.theirs is in the way; move it and sync again"}))
      << r.out;
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(slurp(a("notes.txt.theirs")), "ann's own notes\n");
  EXPECT_EQ(slurp(a("notes.txt")), "ann\n");
  // Because the .theirs name is taken, the .base file is not written either: a refused conflict
  // leaves no half of its files behind.
  EXPECT_FALSE(exists(a("notes.txt.base")));

  fs::remove(a("notes.txt.theirs"));
  r = annSync();
  // Still 1: the conflict can now be written out, but it remains to be merged.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(a("notes.txt.theirs")), "bob\n");
  EXPECT_EQ(slurp(a("notes.txt.base")), "base\n");
}

TEST_F(ClientSync, ManyLinesAreCutAtForty) {
  // Two digits make the order of the names the order of the numbers; without the padding f10 would
  // come before f2.
  for (int i = 0; i < 45; ++i) spill(a(fmt::format("f{:02}.txt", i)), std::to_string(i));
  // A dry run records nothing, so the real sync below has to name the prefix again and still finds
  // all 45 files to push.
  CliResult r = annSync({"--remote", "many", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want;
  for (int i = 0; i < 40; ++i) want += fmt::format("pushed            f{:02}.txt\n", i);
  // 45 files less the 40 shown leave 5. The JSON form is not cut, as the last check shows.
  EXPECT_EQ(r.out, want + "... 5 more (--json)\n");
  r = annSync({"--remote", "many", "--json"});
  EXPECT_EQ(nlohmann::json::parse(r.out).size(), 45u);
}

TEST_F(ClientSync, BadInputIsRefusedAndNothingLocalIsLost) {
  spill(a("notes.txt"), "mine\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } first[] = {
      {{"sync", a("missing")}, "no folder " + a("missing")},
      {{"sync", a("notes.txt")}, "no folder " + a("notes.txt")},
      {{"sync", ann_dir_.path()}, "first sync of this folder: pass --remote <prefix> (e.g. --remote experiments)"},
      {{"merge", a("notes.txt")}, a("notes.txt") + " is not in a synced folder"},
  };
  // These run before the folder has been synced, while it has no manifest. They call the client
  // directly because annSync would always add ann's folder.
  for (const Case& c : first) {
    SCOPED_TRACE(c.err);
    CliResult r = ann_.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }
  ASSERT_EQ(annSync({"--remote", "shared"}).status, 0);
  std::string good = manifest(ann_dir_);
  // A folder keeps the prefix of its first sync. An empty --remote, as in the next call, counts as
  // a different prefix and not as an absent option, while "shared/" is the same one.
  CliResult r = annSync({"--remote", "other"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: this folder syncs with \"shared\", not \"other\"\n");
  r = annSync({"--remote", ""});
  EXPECT_EQ(r.err, "error: this folder syncs with \"shared\", not \"\"\n");
  EXPECT_EQ(annSync({"--remote", "shared/"}).status, 0);
  r = ann_.run({"merge", a("notes.txt")});
  EXPECT_EQ(r.err, "error: no conflict recorded for notes.txt\n");

  // A damaged manifest is refused with its name, left as it is, and nothing is sent.
  spill(a("notes.txt"), "edited\n");
  // Half of the JSON text cannot be parsed.
  spill(a(".kiv/manifest.json"), good.substr(0, good.size() / 2));
  r = annSync();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(a(".kiv/manifest.json") + " is damaged"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(a("notes.txt")), "edited\n");
  // The broken file is neither repaired nor replaced. The server still has v1, so the edit made
  // above was not sent without a readable record to compare it with.
  EXPECT_EQ(manifest(ann_dir_), good.substr(0, good.size() / 2));
  EXPECT_EQ(serverFiles(), "shared/notes.txt v1\n");
}

TEST_F(ClientSync, AServerThatFailsMidSyncLeavesAManifestOfWhatCompleted) {
  spill(a("a.txt"), "small\n");
  spill(a("b.txt"), "small too\n");
  // 2 << 20 is 2097152 bytes, twice the quota of 1 << 20 set below, so this file cannot fit even
  // alone.
  spill(a("c.bin"), PseudoRandom(2 << 20, 7));
  spill(a("d.txt"), "after the failure\n");
  {
    // Changes the quota in the server's own data folder. The block ends the test's handle on the
    // store before the client runs.
    auto st = store::Store::Open(server_->dataDir() + "/data", int64_t{1} << 30, store::Limits{});
    store::SetQuota(*st, slug_, 1 << 20);
  }
  CliResult r = annSync({"--remote", "shared"});
  EXPECT_EQ(r.status, 1);
  // Files go in the order of their names: a.txt and b.txt are sent, c.bin fails, and d.txt is not
  // tried, though it would have fitted. The lines of the finished files are still printed.
  EXPECT_EQ(r.out, "pushed            a.txt\npushed            b.txt\n");
  EXPECT_NE(r.err.find("error: "), std::string::npos);
  // The manifest is written in spite of the failure. It keeps the prefix, so the next sync needs
  // no --remote, and it lists what was finished.
  nlohmann::json m = nlohmann::json::parse(manifest(ann_dir_));
  EXPECT_EQ(m["remote"], "shared");
  std::vector<std::string> recorded;
  for (const auto& [p, _] : m["files"].items()) recorded.push_back(p);
  // The JSON library keeps object keys sorted, so the order here is fixed.
  EXPECT_EQ(recorded, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(serverFiles(), "shared/a.txt v1\nshared/b.txt v1\n");

  {
    auto st = store::Store::Open(server_->dataDir() + "/data", int64_t{1} << 30, store::Limits{});
    store::SetQuota(*st, slug_, int64_t{1} << 30);
  }
  r = annSync();
  EXPECT_EQ(r.status, 0) << r.err;
  // With room for c.bin the sync goes on where it stopped; a.txt and b.txt are recorded and not
  // sent again.
  EXPECT_EQ(r.out, "pushed            c.bin\npushed            d.txt\n");
}

}  // namespace
}  // namespace kiv::testkit
