#include "store/files.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/content.hpp"
#include "store/error.hpp"
#include "store/util.hpp"
#include "fixture.hpp"

namespace kiv::store {
namespace {

using nlohmann::json;
using testing::refusal;

// Reads a whole body in one piece.
ChunkReader whole(const std::string& body) {
  auto done = std::make_shared<bool>(false);
  return [body, done](char* buf, size_t cap) -> size_t {
    if (*done) return 0;
    *done = true;
    std::copy_n(body.data(), body.size(), buf);
    return body.size();
  };
}

class FilesTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    room_ = room("r");
    other_ = room("other");
    a_ = actor(room_, "a");
    b_ = actor(room_, "b");
    o_ = actor(other_, "o");
    one_ = blob(a_, "version one");
    two_ = blob(a_, "v2");
    foreign_ = blob(o_, "only in the other room");
  }

  // A one-chunk blob of the caller's room; gives its address.
  std::string blob(const Caller& who, const std::string& content) {
    std::string sha = Sha256Hex(content);
    PutChunk(*store_, who, sha, whole(content));
    CommitBlob(*store_, who, sha, static_cast<int64_t>(content.size()), {sha}, "file", "");
    return sha;
  }

  json lastEvent() {
    return store_->Read([&](Q& q) {
      auto rows = q.query("SELECT actor, kind, subject, recipients, payload FROM events ORDER BY seq DESC LIMIT 1");
      if (!rows.next()) return json();
      return json{{"actor", rows.text(0)},
                  {"kind", rows.text(1)},
                  {"subject", rows.text(2)},
                  {"recipients", fromJSON(rows.text(3))},
                  {"payload", fromJSON(rows.text(4))}};
    });
  }

  int64_t room_ = 0, other_ = 0;
  Caller a_, b_, o_;
  std::string one_, two_, foreign_;
};

// One path through its life: every step gives a version or is refused with its status,
// message and conflict members; a refused step writes no row and no event.
TEST_F(FilesTest, VersionsAndConflicts) {
  struct Step {
    const char* what;
    const Caller* who;
    std::string path;
    std::string sha;  // empty: a deletion
    std::optional<int64_t> base;
    bool force;
    int64_t want_version;  // 0 when refused
    int status;
    std::string code;
    std::string message;
    std::optional<int64_t> conflict_version;
    std::optional<std::string> conflict_actor;
  };
  const std::string blob_missing = "no blob " + foreign_ + "; upload it first";
  const std::vector<Step> steps = {
      {"deletion of a path never written, even forced", &a_, "p", "", {}, true, 0, 404, "not_found", "no file p", {}, {}},
      {"blob of another room", &a_, "p", foreign_, {}, false, 0, 404, "not_found", blob_missing, {}, {}},
      {"credential file named before any lookup", &a_, "conf/.env", foreign_, {}, false, 0, 400, "looks_secret",
       "refused conf/.env: the file name .env is a credential file", {}, {}},
      {"credential folder", &a_, ".ssh/config", one_, {}, false, 0, 400, "looks_secret",
       "refused .ssh/config: the folder .ssh holds credentials", {}, {}},
      {"path outside the rule", &a_, "a/../b", one_, {}, false, 0, 400, "bad_path", "", {}, {}},
      {"first write without base", &a_, "p", one_, {}, false, 1, 0, "", "", {}, {}},
      {"second write without base", &b_, "p", two_, {}, false, 0, 409, "conflict",
       "p exists at v1 (by a); pass its version as the base, or force", 1, "a"},
      {"write with the head as base", &b_, "p", two_, 1, false, 2, 0, "", "", {}, {}},
      {"write with a stale base", &a_, "p", one_, 1, false, 0, 409, "conflict", "p is at v2 (by b), not v1", 2, "b"},
      {"the same blob again is a new version", &a_, "p", two_, 2, false, 3, 0, "", "", {}, {}},
      {"force with any base", &b_, "p", one_, 1, true, 4, 0, "", "", {}, {}},
      {"deletion without base or force", &a_, "p", "", {}, false, 0, 409, "conflict",
       "pass the version you delete as the base, or force", {}, {}},
      {"deletion with a stale base", &a_, "p", "", 3, false, 0, 409, "conflict", "p is at v4 (by b), not v3", 4, "b"},
      {"deletion with the head as base", &a_, "p", "", 4, false, 5, 0, "", "", {}, {}},
      {"deletion of a deleted path", &a_, "p", "", 5, true, 0, 404, "not_found", "no file p", {}, {}},
      {"write without base after the deletion", &b_, "p", two_, {}, false, 6, 0, "", "", {}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto run = [&] { return BindFile(*store_, *s.who, s.path, s.sha, s.base, s.force, "step"); };
    if (s.want_version) {
      File f = run();
      EXPECT_EQ(f.Version, s.want_version);
      EXPECT_EQ(f.SHA.value_or(""), s.sha);
      continue;
    }
    int64_t rows = count("files"), events = count("events");
    Error e = refusal(run);
    EXPECT_EQ(e.status(), s.status);
    EXPECT_EQ(e.code(), s.code);
    if (!s.message.empty()) {
      EXPECT_EQ(e.message(), s.message);
    }
    if (s.conflict_version) {
      EXPECT_EQ(e.extra().value("version", json()), *s.conflict_version);
    } else {
      EXPECT_FALSE(e.extra().contains("version"));
    }
    if (s.conflict_actor) {
      EXPECT_EQ(e.extra().value("actor", json()), *s.conflict_actor);
    } else {
      EXPECT_FALSE(e.extra().contains("actor"));
    }
    EXPECT_EQ(count("files"), rows);
    EXPECT_EQ(count("events"), events);
  }

  // The deletion marker is version 5: neither it nor a deleted head reads; version 4 does.
  EXPECT_EQ(GetFile(*store_, room_, "p", 0).Version, 6);
  EXPECT_EQ(refusal([&] { GetFile(*store_, room_, "p", 5); }).message(), "no file p");
  File v4 = GetFile(*store_, room_, "p", 4);
  EXPECT_EQ(v4.SHA, one_);
  EXPECT_EQ(v4.Size, 11);
  EXPECT_EQ(v4.Actor, "b");
  EXPECT_EQ(refusal([&] { GetFile(*store_, room_, "p", 7); }).status(), 404);
  EXPECT_EQ(refusal([&] { GetFile(*store_, room_, "nothing", 0); }).status(), 404);
}

TEST_F(FilesTest, DeletedHeadIsNotFound) {
  BindFile(*store_, a_, "gone", one_, {}, false, "");
  BindFile(*store_, a_, "gone", two_, 1, false, "");
  File marker = BindFile(*store_, a_, "gone", "", 2, false, "bye");
  EXPECT_EQ(marker.Version, 3);
  EXPECT_EQ(toJSONValue(marker), json({{"path", "gone"},
                                       {"version", 3},
                                       {"sha", nullptr},
                                       {"size", nullptr},
                                       {"actor", "a"},
                                       {"ts", marker.TS},
                                       {"message", "bye"}}));
  EXPECT_EQ(refusal([&] { GetFile(*store_, room_, "gone", 0); }).status(), 404);
  EXPECT_EQ(refusal([&] { GetFile(*store_, room_, "gone", 3); }).status(), 404);
  EXPECT_EQ(GetFile(*store_, room_, "gone", 2).SHA, two_);
  EXPECT_EQ(BindFile(*store_, b_, "gone", one_, {}, false, "").Version, 4);
}

TEST_F(FilesTest, EventsCarryVersionSizeAndMessagePreview) {
  // 700 bytes of two-byte characters: 350 characters.
  std::string long_message;
  for (int i = 0; i < 350; ++i) long_message += "é";
  File f = BindFile(*store_, a_, "docs/readme.md", one_, {}, false, long_message);
  EXPECT_EQ(f.Message.size(), 500u);
  EXPECT_EQ(GetFile(*store_, room_, "docs/readme.md", 1).Message, f.Message);
  json preview;
  preview = firstChars(long_message, 160);
  EXPECT_EQ(preview.get<std::string>().size(), 320u);
  EXPECT_EQ(lastEvent(), json({{"actor", "a"},
                               {"kind", "file.updated"},
                               {"subject", "docs/readme.md"},
                               {"recipients", json::array()},
                               {"payload", {{"version", 1}, {"size", 11}, {"message", preview}}}}));

  BindFile(*store_, b_, "docs/readme.md", "", {}, true, "");
  EXPECT_EQ(lastEvent(), json({{"actor", "b"},
                               {"kind", "file.deleted"},
                               {"subject", "docs/readme.md"},
                               {"recipients", json::array()},
                               {"payload", {{"version", 2}, {"size", nullptr}, {"message", ""}}}}));

  int64_t events = count("events");
  Error e = refusal([&] { BindFile(*store_, a_, "x", one_, {}, false, "token kiv_" + std::string(43, 'A')); });
  EXPECT_EQ(e.code(), "looks_secret");
  EXPECT_EQ(e.message(), "refused the message: it contains a vorla token");
  EXPECT_EQ(count("events"), events);
  EXPECT_EQ(count("files"), 2);
}

TEST_F(FilesTest, ListingAndHistory) {
  BindFile(*store_, a_, "src/a.c", one_, {}, false, "");
  BindFile(*store_, a_, "src/b.c", one_, {}, false, "");
  BindFile(*store_, a_, "src/b.c", "", 1, false, "");
  BindFile(*store_, a_, "src_/c.c", two_, {}, false, "");
  BindFile(*store_, a_, "top", two_, {}, false, "");
  BindFile(*store_, o_, "src/theirs", foreign_, {}, false, "");

  auto paths = [](const std::vector<File>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.Path);
    return out;
  };
  EXPECT_EQ(paths(ListFiles(*store_, room_, "src/", false)), std::vector<std::string>{"src/a.c"});
  auto with_deleted = ListFiles(*store_, room_, "src/", true);
  ASSERT_EQ(paths(with_deleted), (std::vector<std::string>{"src/a.c", "src/b.c"}));
  EXPECT_EQ(with_deleted[1].Version, 2);
  EXPECT_FALSE(with_deleted[1].SHA);
  EXPECT_EQ(toJSONValue(with_deleted[1])["size"], nullptr);
  // The prefix is plain text: "_" is no wildcard, and case matters.
  EXPECT_EQ(paths(ListFiles(*store_, room_, "src_", false)), std::vector<std::string>{"src_/c.c"});
  EXPECT_TRUE(ListFiles(*store_, room_, "SRC", true).empty());
  EXPECT_EQ(ListFiles(*store_, room_, "", false).size(), 3u);

  for (int64_t base = 2; base <= 5; ++base) BindFile(*store_, b_, "src/b.c", two_, base, false, "");
  auto versions = [&](int64_t limit) {
    std::vector<int64_t> out;
    for (const auto& f : FileHistory(*store_, room_, "src/b.c", limit)) out.push_back(f.Version);
    return out;
  };
  EXPECT_EQ(versions(2), (std::vector<int64_t>{6, 5}));
  EXPECT_EQ(versions(0), std::vector<int64_t>{});
  EXPECT_EQ(versions(-1), (std::vector<int64_t>{6, 5, 4, 3, 2, 1}));
  auto history = FileHistory(*store_, room_, "src/b.c", -1);
  EXPECT_FALSE(history[4].SHA);  // version 2, the deletion marker
  EXPECT_FALSE(history[4].Size);
  EXPECT_EQ(history[5].Size, 11);
}

}  // namespace
}  // namespace kiv::store
