#include "store/docs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "store/error.hpp"
#include "store/versions.hpp"
#include "fixture.hpp"

namespace kiv::store {
namespace {

using nlohmann::json;

using testing::refusal;

class DocsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    room_ = room("r");
    a_ = actor(room_, "a");
    b_ = actor(room_, "b");
  }

  // The stored text of one version; nullopt for a deletion marker or a missing row.
  std::optional<std::string> stored(const std::string& path, int64_t version) {
    return store_->Read([&](Q& q) {
      return q.one<std::string>("SELECT data FROM docs WHERE room_id=? AND path=? AND version=?", room_, path,
                                version);
    });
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

  int64_t room_ = 0;
  Caller a_, b_;
};

// One path through its life: every step either gives a version or is refused with the
// conflict's code, head version and writer; a refused step writes no row and no event.
TEST_F(DocsTest, VersionsAndConflicts) {
  enum Op { kPut, kDelete, kPatch };
  struct Step {
    const char* what;
    Op op;
    const Caller* who;
    std::optional<int64_t> base;
    bool force;
    int64_t want_version;       // 0 when refused
    int want_status;            // of the refusal
    const char* want_message;   // of the refusal
    std::optional<int64_t> conflict_version;
    std::optional<std::string> conflict_actor;  // nullopt: no "actor" member
  };
  const std::vector<Step> steps = {
      {"delete of a path never written", kDelete, &a_, 0, false, 0, 404, "no doc p", {}, {}},
      {"first put without base", kPut, &a_, {}, false, 1, 0, "", {}, {}},
      {"second put without base", kPut, &b_, {}, false, 0, 409,
       "p exists at v1 (by a); pass its version as the base, or force", 1, "a"},
      {"put with base 0 onto a written path", kPut, &b_, 0, false, 0, 409, "p is at v1 (by a), not v0", 1, "a"},
      {"put with the head as base", kPut, &b_, 1, false, 2, 0, "", {}, {}},
      {"put with a stale base", kPut, &a_, 1, false, 0, 409, "p is at v2 (by b), not v1", 2, "b"},
      {"patch with a stale base has no actor member", kPatch, &a_, 0, false, 0, 409, "p is at v2 (by b), not v0", 2,
       {}},
      {"patch without base never conflicts", kPatch, &a_, {}, false, 3, 0, "", {}, {}},
      {"put with base 3", kPut, &a_, 3, false, 4, 0, "", {}, {}},
      {"force without base", kPut, &a_, {}, true, 5, 0, "", {}, {}},
      {"force ignores a stale base", kPut, &b_, 3, true, 6, 0, "", {}, {}},
      {"delete without base or force", kDelete, &a_, {}, false, 0, 409,
       "pass the version you delete as the base, or force", {}, {}},
      {"delete with a stale base", kDelete, &a_, 5, false, 0, 409, "p is at v6 (by b), not v5", 6, "b"},
      {"delete with the head as base", kDelete, &a_, 6, false, 7, 0, "", {}, {}},
      {"delete of a deleted path", kDelete, &a_, {}, true, 0, 404, "no doc p", {}, {}},
      {"put without base after the deletion", kPut, &b_, {}, false, 8, 0, "", {}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto run = [&] {
      switch (s.op) {
        case kPut: return PutDoc(*store_, *s.who, "p", json{{"step", s.what}}, s.base, s.force);
        case kDelete: return DeleteDoc(*store_, *s.who, "p", s.base, s.force);
        case kPatch: return PatchDoc(*store_, *s.who, "p", json{{"patched", true}}, s.base);
      }
      return int64_t{0};
    };
    if (s.want_version) {
      EXPECT_EQ(run(), s.want_version);
      continue;
    }
    int64_t rows = count("docs"), events = count("events");
    Error e = refusal(run);
    EXPECT_EQ(e.status(), s.want_status);
    EXPECT_EQ(e.code(), s.want_status == 404 ? "not_found" : "conflict");
    EXPECT_EQ(e.message(), s.want_message);
    if (s.conflict_version) EXPECT_EQ(e.extra().value("version", json()), *s.conflict_version);
    else EXPECT_FALSE(e.extra().contains("version"));
    if (s.conflict_actor) EXPECT_EQ(e.extra().value("actor", json()), *s.conflict_actor);
    else EXPECT_FALSE(e.extra().contains("actor"));
    EXPECT_EQ(count("docs"), rows);
    EXPECT_EQ(count("events"), events);
  }

  // The deleted version stays readable as a marker; the one before keeps its value.
  Doc marker = GetDoc(*store_, room_, "p", 7);
  EXPECT_TRUE(marker.Deleted);
  EXPECT_TRUE(marker.Data.is_null());
  EXPECT_EQ(toJSONValue(marker).count("bytes"), 0u);
  Doc before = GetDoc(*store_, room_, "p", 6);
  EXPECT_FALSE(before.Deleted);
  EXPECT_EQ(before.Data, json({{"step", "force ignores a stale base"}}));
  EXPECT_EQ(before.Actor, "b");
  EXPECT_EQ(before.Bytes, static_cast<int64_t>(stored("p", 6)->size()));
  EXPECT_EQ(GetDoc(*store_, room_, "p", 0).Version, 8);
  EXPECT_EQ(refusal([&] { GetDoc(*store_, room_, "p", 9); }).code(), "not_found");
}

TEST_F(DocsTest, ReadingADeletedHeadIsNotFound) {
  PutDoc(*store_, a_, "gone", json{{"x", 1}}, {}, false);
  EXPECT_EQ(DeleteDoc(*store_, a_, "gone", 1, false), 2);
  EXPECT_EQ(lastEvent(), json({{"actor", "a"},
                               {"kind", "doc.deleted"},
                               {"subject", "gone"},
                               {"recipients", json::array()},
                               {"payload", {{"version", 2}}}}));
  Error e = refusal([&] { GetDoc(*store_, room_, "gone", 0); });
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.message(), "no doc gone");
  EXPECT_EQ(GetDoc(*store_, room_, "gone", 1).Data, json({{"x", 1}}));
}

TEST_F(DocsTest, StoredValuesAreCanonical) {
  struct Case {
    const char* what;
    json value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"members sorted by name", json::parse(R"({"b":1,"a":{"d":2,"c":3}})"), R"({"a":{"c":3,"d":2},"b":1})"},
      {"markup characters escaped", json{{"t", "<a&b>"}}, R"({"t":"\u003ca\u0026b\u003e"})"},
      {"whole floats without a fraction", json::parse("[1.0, -2.0, 0.5]"), "[1,-2,0.5]"},
      {"integers kept as 64-bit floats", json::parse("9007199254740993"), "9007199254740992"},
      {"absent data is a null value", json(), "null"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = "canon/" + std::to_string(n++);
    PutDoc(*store_, a_, path, c.value, {}, false);
    EXPECT_EQ(stored(path, 1), c.want);
  }
  // A null value is a live doc, not a deletion.
  EXPECT_FALSE(GetDoc(*store_, room_, "canon/4", 0).Deleted);
  EXPECT_EQ(lastEvent()["kind"], "doc.updated");
  EXPECT_EQ(lastEvent()["payload"], json({{"version", 1}}));
}

// RFC 7396, Appendix A.
TEST(MergePatchTest, RfcExamples) {
  const std::vector<std::array<const char*, 3>> cases = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", "null", "null"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
  };
  for (const auto& [target, patch, want] : cases) {
    SCOPED_TRACE(std::string(target) + " + " + patch);
    EXPECT_EQ(MergePatch(json::parse(target), json::parse(patch)), json::parse(want));
  }
}

TEST_F(DocsTest, PatchAppliesToTheHead) {
  // A missing path starts from null, so an object patch creates the object without its nulls.
  EXPECT_EQ(PatchDoc(*store_, a_, "m", json::parse(R"({"a":1,"b":null,"c":{"d":null}})"), {}), 1);
  EXPECT_EQ(stored("m", 1), R"({"a":1,"c":{}})");
  EXPECT_EQ(PatchDoc(*store_, b_, "m", json::parse(R"({"a":null,"e":"x"})"), 1), 2);
  EXPECT_EQ(stored("m", 2), R"({"c":{},"e":"x"})");
  EXPECT_EQ(GetDoc(*store_, room_, "m", 0).Actor, "b");
  EXPECT_EQ(PatchDoc(*store_, a_, "m", json::array({1, 2}), {}), 3);
  EXPECT_EQ(stored("m", 3), "[1,2]");
  // After a deletion the patch starts from null again.
  DeleteDoc(*store_, a_, "m", 3, false);
  EXPECT_EQ(PatchDoc(*store_, a_, "m", json{{"z", 1}}, 4), 5);
  EXPECT_EQ(stored("m", 5), R"({"z":1})");
  // A body without a patch is a null patch: the value becomes null.
  EXPECT_EQ(PatchDoc(*store_, a_, "m", json(), {}), 6);
  EXPECT_EQ(stored("m", 6), "null");
}

TEST_F(DocsTest, SizeLimitCountsTheEncodedText) {
  // A string of n characters encodes as n + 2 bytes.
  std::string fits(kMaxDocBytes - 2, 'x');
  EXPECT_EQ(PutDoc(*store_, a_, "big", json(fits), {}, false), 1);
  EXPECT_EQ(stored("big", 1)->size(), kMaxDocBytes);

  int64_t rows = count("docs"), events = count("events");
  Error e = refusal([&] { PutDoc(*store_, a_, "big", json(fits + "x"), 1, false); });
  EXPECT_EQ(e.status(), 400);
  EXPECT_EQ(e.code(), "too_long");
  EXPECT_EQ(e.message(), "a doc holds at most 262144 bytes");
  // Escaped markup takes six bytes per character.
  EXPECT_EQ(refusal([&] { PutDoc(*store_, a_, "big", json(std::string(kMaxDocBytes / 6 + 1, '<')), 1, false); }).code(),
            "too_long");
  EXPECT_EQ(count("docs"), rows);
  EXPECT_EQ(count("events"), events);
}

TEST_F(DocsTest, PatchSizeLimitCountsTheMergedValue) {
  // {"a":"...","b":"..."} is 15 bytes of framing around the two strings.
  std::string half(kMaxDocBytes / 2, 'x');
  PutDoc(*store_, a_, "grow", json{{"a", half}}, {}, false);
  std::string rest(kMaxDocBytes - half.size() - 15, 'y');
  EXPECT_EQ(refusal([&] { PatchDoc(*store_, a_, "grow", json{{"b", rest + "y"}}, {}); }).code(), "too_long");
  EXPECT_EQ(PatchDoc(*store_, a_, "grow", json{{"b", rest}}, {}), 2);
  EXPECT_EQ(stored("grow", 2)->size(), kMaxDocBytes);
}

TEST_F(DocsTest, RefusedPathsAndSecrets) {
  struct Case {
    const char* path;
    json value;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"a//b", 1, "bad_path"},
      {"../up", 1, "bad_path"},
      {"a/../b", 1, "bad_path"},
      {"/abs", 1, "bad_path"},
      {"", 1, "bad_path"},
      {"a\\b", 1, "bad_path"},
      {".env", 1, "looks_secret"},
      {"keys/id_rsa", 1, "looks_secret"},
      {"notes", json{{"key", "AKIAIOSFODNN7EXAMPLE"}}, "looks_secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(refusal([&] { PutDoc(*store_, a_, c.path, c.value, {}, false); }).code(), c.code);
    EXPECT_EQ(refusal([&] { PatchDoc(*store_, a_, c.path, c.value, {}); }).code(), c.code);
  }
  EXPECT_EQ(refusal([&] { PutDoc(*store_, a_, "notes", json{{"key", "AKIAIOSFODNN7EXAMPLE"}}, {}, false); })
                .message()
                .rfind("refused the doc: ", 0),
            0u);
  // A secret that only a merge would complete is refused as well.
  PutDoc(*store_, a_, "notes", json{{"a", "fine"}}, {}, false);
  EXPECT_EQ(refusal([&] { PatchDoc(*store_, a_, "notes", json{{"k", "AKIAIOSFODNN7EXAMPLE"}}, 1); }).code(),
            "looks_secret");
  EXPECT_EQ(count("docs"), 1);
  EXPECT_EQ(count("events"), 1);
  // Paths with blanks in a segment are fine.
  EXPECT_EQ(PutDoc(*store_, a_, "my plans/week 1", 1, {}, false), 1);
}

TEST_F(DocsTest, ConcurrentWritersWithTheSameBase) {
  PutDoc(*store_, a_, "race", json{{"v", 0}}, {}, false);
  constexpr int kWriters = 8;
  std::atomic<int> won{0}, conflicts{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      try {
        PutDoc(*store_, i % 2 ? a_ : b_, "race", json{{"v", i}}, 1, false);
        ++won;
      } catch (const Error& e) {
        if (e.code() == "conflict" && e.extra().value("version", 0) == 2) ++conflicts;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(conflicts, kWriters - 1);
  EXPECT_EQ(count("docs"), 2);

  // Patches without base all apply, one after the other.
  std::vector<std::thread> patchers;
  for (int i = 0; i < kWriters; ++i)
    patchers.emplace_back([&, i] { PatchDoc(*store_, a_, "race", json{{"p" + std::to_string(i), i}}, {}); });
  for (auto& t : patchers) t.join();
  Doc head = GetDoc(*store_, room_, "race", 0);
  EXPECT_EQ(head.Version, 2 + kWriters);
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(head.Data.value("p" + std::to_string(i), -1), i);
}

TEST_F(DocsTest, ListingAndHistory) {
  PutDoc(*store_, a_, "plans/a", 1, {}, false);
  PutDoc(*store_, a_, "plans/a", 2, 1, false);
  PutDoc(*store_, b_, "plans/b", "\u00e9\u00e9", {}, false);  // 6 bytes, 4 characters
  PutDoc(*store_, a_, "plans/gone", 1, {}, false);
  DeleteDoc(*store_, a_, "plans/gone", {}, true);
  PutDoc(*store_, a_, "plansx", 1, {}, false);
  PutDoc(*store_, a_, "Plans/c", 1, {}, false);
  PutDoc(*store_, a_, "p_ans/d", 1, {}, false);
  int64_t other = room("other");
  PutDoc(*store_, actor(other, "z"), "plans/elsewhere", 1, {}, false);

  auto paths = [](const std::vector<Doc>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.Path + "@" + std::to_string(d.Version));
    return out;
  };
  auto listed = ListDocs(*store_, room_, "plans/");
  EXPECT_EQ(paths(listed), (std::vector<std::string>{"plans/a@2", "plans/b@1"}));
  EXPECT_EQ(listed[1].Actor, "b");
  EXPECT_EQ(listed[1].Bytes, 6);  // bytes of the stored text, as a single read reports them
  EXPECT_EQ(listed[1].Bytes, GetDoc(*store_, room_, "plans/b", 0).Bytes);
  EXPECT_TRUE(listed[1].Data.is_null());
  EXPECT_EQ(paths(ListDocs(*store_, room_, "p_a")), (std::vector<std::string>{"p_ans/d@1"}));
  EXPECT_EQ(ListDocs(*store_, room_, "").size(), 5u);
  EXPECT_TRUE(ListDocs(*store_, room_, "nothing").empty());
  // Pages of live heads in path order, the same heads as the whole listing.
  EXPECT_EQ(paths(DocsAfter(*store_, room_, "", 100)), paths(ListDocs(*store_, room_, "")));
  EXPECT_EQ(paths(DocsAfter(*store_, room_, "", 2)), (std::vector<std::string>{"Plans/c@1", "p_ans/d@1"}));
  EXPECT_EQ(paths(DocsAfter(*store_, room_, "p_ans/d", 2)), (std::vector<std::string>{"plans/a@2", "plans/b@1"}));
  EXPECT_EQ(paths(DocsAfter(*store_, room_, "plans/b", 5)), (std::vector<std::string>{"plansx@1"}));
  std::string plan = store_->Read([](Q& q) {
    auto rows = q.query(
        "EXPLAIN QUERY PLAN SELECT d.path FROM docs d WHERE d.room_id=1 AND d.path > '' AND d.data IS NOT NULL AND "
        "NOT EXISTS (SELECT 1 FROM docs n WHERE n.room_id=d.room_id AND n.path=d.path AND n.version > d.version) "
        "ORDER BY d.path LIMIT 5");
    std::string out;
    while (rows.next()) out += rows.text(3) + "\n";
    return out;
  });
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN d"), std::string::npos) << plan;

  for (int v = 2; v <= 5; ++v) PutDoc(*store_, a_, "h", v, {}, true);
  DeleteDoc(*store_, a_, "h", 4, false);
  auto history = DocHistory(*store_, room_, "h", 2);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].Version, 5);
  EXPECT_TRUE(history[0].Deleted);
  EXPECT_EQ(history[1].Version, 4);
  EXPECT_FALSE(history[1].Deleted);
  EXPECT_TRUE(history[1].Data.is_null());
  EXPECT_TRUE(DocHistory(*store_, room_, "h", 0).empty());
  EXPECT_EQ(DocHistory(*store_, room_, "h", -1).size(), 5u);
  EXPECT_TRUE(DocHistory(*store_, room_, "missing", 20).empty());
}

TEST_F(DocsTest, VersionHelpersAreSharedWithFiles) {
  store_->Write([&](Tx& tx) {
    tx.exec("INSERT INTO files(room_id, path, version, sha, size, actor, ts) VALUES (?,?,?,?,?,?,?)", room_, "f", 1,
            std::string(64, 'a'), 3, "a", Now());
    tx.exec("INSERT INTO files(room_id, path, version, sha, size, actor, ts) VALUES (?,?,?,NULL,NULL,?,?)", room_,
            "f", 2, "b", Now());
  });
  store_->Read([&](Q& q) {
    Head head = headVersion(q, "files", room_, "f");
    EXPECT_EQ(head.version, 2);
    EXPECT_FALSE(head.live);
    EXPECT_EQ(head.actor, "b");
    EXPECT_EQ(nextVersion(q, "files", room_, "f", std::nullopt, false), 3);
    EXPECT_EQ(headVersion(q, "docs", room_, "f").version, 0);
  });
}

}  // namespace
}  // namespace kiv::store
