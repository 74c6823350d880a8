/*
 * Stores JSON docs as numbered rows per room and path; the highest version is the head, and a row
 * whose data is NULL marks a deletion. Puts, patches and deletions all end in writeDoc, which gets
 * the number, inserts the row and emits the event inside the caller's transaction. Reads find the
 * head by query, since no row is flagged as current, and existing versions are neither changed nor
 * removed.
 */
#include "store/docs.hpp"

#include <cmath>

#include "store/error.hpp"
#include "store/util.hpp"
#include "store/versions.hpp"

namespace kiv::store {

namespace {

// Doc values keep numbers as 64-bit floating point, whatever the sender wrote: integers
// beyond 2^53 lose exactness, and whole numbers are written without a fraction.
nlohmann::json asFloats(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : value.items()) out[k] = asFloats(v);
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& v : value) out.push_back(asFloats(v));
      return out;
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      // The detour through double is what limits exactness: 9007199254740993 (2^53 + 1) comes out
      // as 9007199254740992, while 3.0 becomes 3 and 0.5 stays as it is.
      double d = value.get<double>();
      if (std::isfinite(d) && d == std::trunc(d)) {
        // The bounds are -2^63 and 2^63. The upper one is excluded because converting 2^63 to
        // int64_t would be undefined; that value goes to the unsigned test below. Whole numbers
        // from 2^64 on stay floating point.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
        if (d >= 0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
      }
      return d;
    }
    default:
      return value;
  }
}

std::string encode(const nlohmann::json& value) { return toJSON(asFloats(value)); }

// The limit is inclusive and counts the bytes of the encoded text, not its characters: 262144
// pass, 262145 are refused.
void checkSize(const std::string& text) {
  if (text.size() > kMaxDocBytes) throw Fail(400, "too_long", "a doc holds at most {} bytes", kMaxDocBytes);
}

Error noDoc(const std::string& path) { return Fail(404, "not_found", "no doc {}", path); }

// Rows of (path, version, actor, ts, bytes), as the listings select them.
std::vector<Doc> docHeads(Rows& rows) {
  // Leaves Data null and Deleted false, so it suits only queries that already leave out deletion
  // markers, as both listings do.
  std::vector<Doc> out;
  while (rows.next()) {
    Doc doc;
    doc.Path = rows.text(0);
    doc.Version = rows.i64(1);
    doc.Actor = rows.text(2);
    doc.TS = rows.real(3);
    doc.Bytes = rows.i64(4);
    out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace

nlohmann::json toJSONValue(const Doc& doc) {
  nlohmann::json out = {{"path", doc.Path},   {"version", doc.Version}, {"actor", doc.Actor},
                        {"ts", doc.TS},       {"data", doc.Data},       {"deleted", doc.Deleted}};
  // Zero stands for not counted: history entries and deletion markers carry no size.
  if (doc.Bytes != 0) out["bytes"] = doc.Bytes;
  return out;
}

int64_t writeDoc(Tx& tx, int64_t room_id, const std::string& actor, const std::string& path,
                 const std::optional<std::string>& text, std::optional<int64_t> base, bool force) {
  // Comes first so that a refusal over base or force leaves neither a row nor an event.
  int64_t version = nextVersion(tx, "docs", room_id, path, base, force);
  // An absent text is stored as NULL, the deletion marker that the reads test for.
  tx.exec("INSERT INTO docs(room_id, path, version, data, actor, ts) VALUES (?,?,?,?,?,?)", room_id, path, version,
          text, actor, Now());
  tx.Emit(room_id, actor, text ? "doc.updated" : "doc.deleted", path, {}, {{"version", version}});
  return version;
}

int64_t PutDoc(Store& store, const Caller& caller, const std::string& path, const nlohmann::json& value,
               std::optional<int64_t> base, bool force) {
  // All checks of the value run before the transaction opens, so a refused doc never starts a
  // write.
  checkPath(path);
  std::string text = encode(value);
  checkSize(text);
  checkText(text, "doc");
  return store.Write(
      [&](Tx& tx) { return writeDoc(tx, caller.RoomID, caller.Name, path, text, base, force); });
}

int64_t PatchDoc(Store& store, const Caller& caller, const std::string& path, const nlohmann::json& patch,
                 std::optional<int64_t> base) {
  checkPath(path);
  return store.Write([&](Tx& tx) {
    Head head = headVersion(tx, "docs", caller.RoomID, path);
    // The caller's base has to be compared here: writeDoc below is handed the head's own version
    // as its base, so a stale one would go unnoticed there.
    if (base && *base != head.version)
      throw Fail(409, "conflict", "{} is at v{} (by {}), not v{}", path, head.version, head.actor, *base)
          .With("version", head.version);
    // Stays null when the path has no live head. An object patch then starts from an empty object,
    // so patching {"a":1} onto a deleted doc stores {"a":1}.
    nlohmann::json current;
    if (head.live) {
      auto data = tx.one<std::string>("SELECT data FROM docs WHERE room_id=? AND path=? AND version=?",
                                      caller.RoomID, path, head.version);
      current = fromJSON(data.value_or("null"));
    }
    // The limits apply to the merged text, which exists only now, since a small patch can push a
    // large doc over the limit. A refusal here rolls the transaction back.
    std::string text = encode(MergePatch(current, patch));
    checkSize(text);
    checkText(text, "doc");
    return writeDoc(tx, caller.RoomID, caller.Name, path, text, head.version, false);
  });
}

// Works on a copy and leaves the target alone. {"a":1,"b":{"c":2}} patched with
// {"a":null,"b":{"d":3}} gives {"b":{"c":2,"d":3}}.
nlohmann::json MergePatch(const nlohmann::json& target, const nlohmann::json& patch) {
  // Anything but an object replaces the whole target, arrays included: [1,2] patched with [3]
  // gives [3].
  if (!patch.is_object()) return patch;
  nlohmann::json result = target.is_object() ? target : nlohmann::json::object();
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      result.erase(key);
      continue;
    }
    // A new key is merged into null instead of being copied, which drops nulls nested in its
    // value: {} patched with {"a":{"b":null}} gives {"a":{}}.
    auto it = result.find(key);
    result[key] = MergePatch(it == result.end() ? nlohmann::json() : *it, value);
  }
  return result;
}

int64_t DeleteDoc(Store& store, const Caller& caller, const std::string& path, std::optional<int64_t> base,
                  bool force) {
  if (!base && !force) throw Fail(409, "conflict", "pass the version you delete as the base, or force");
  return store.Write([&](Tx& tx) {
    // Applies even with force, so deleting a path twice ends in "not_found" and does not add a
    // second marker.
    if (!headVersion(tx, "docs", caller.RoomID, path).live) throw noDoc(path);
    return writeDoc(tx, caller.RoomID, caller.Name, path, std::nullopt, base, force);
  });
}

Doc GetDoc(Store& store, int64_t room_id, const std::string& path, int64_t version) {
  return store.Read([&](Q& q) {
    auto rows = version == 0 ? q.query("SELECT version, actor, ts, data FROM docs WHERE room_id=? AND path=? "
                                       "ORDER BY version DESC LIMIT 1",
                                       room_id, path)
                             : q.query("SELECT version, actor, ts, data FROM docs WHERE room_id=? AND path=? AND "
                                       "version=?",
                                       room_id, path, version);
    if (!rows.next()) throw noDoc(path);
    Doc doc;
    doc.Path = path;
    doc.Version = rows.i64(0);
    doc.Actor = rows.text(1);
    doc.TS = rows.real(2);
    auto data = rows.optText(3);
    // A marker is an answer only when asked for by number. With a value at v1 and a deletion at
    // v2, version 0 is refused as not found, 2 gives a deleted doc without data and 1 still gives
    // the value.
    if (!data) {
      if (version == 0) throw noDoc(path);
      doc.Deleted = true;
      return doc;
    }
    doc.Data = fromJSON(*data);
    doc.Bytes = static_cast<int64_t>(data->size());
    return doc;
  });
}

// The inner query picks each path's highest version before the outer one drops those without data.
// Testing for NULL inside would bring a deleted path back with its last value.
std::vector<Doc> ListDocs(Store& store, int64_t room_id, const std::string& prefix) {
  return store.Read([&](Q& q) {
    // substr/length count characters on both sides, so the comparison is an exact prefix
    // test (LIKE would fold case and treat % and _ as wildcards). "bytes" counts the bytes of
    // the stored text, as a single read reports them, not its characters.
    auto rows = q.query(
        "SELECT d.path, d.version, d.actor, d.ts, LENGTH(CAST(d.data AS BLOB)) FROM docs d "
        "JOIN (SELECT path, MAX(version) AS v FROM docs WHERE room_id=? AND substr(path, 1, length(?))=? "
        "GROUP BY path) h ON d.path=h.path AND d.version=h.v "
        "WHERE d.room_id=? AND d.data IS NOT NULL ORDER BY d.path",
        room_id, prefix, prefix, room_id);
    return docHeads(rows);
  });
}

// To page through a room, pass the last path received as `after`; the strict comparison keeps that
// path from appearing twice.
std::vector<Doc> DocsAfter(Store& store, int64_t room_id, const std::string& after, int64_t limit) {
  return store.Read([&](Q& q) {
    // Along the primary key from the path on: a version is a live head when no later version
    // of its path exists, which one probe of the same key answers.
    auto rows = q.query(
        "SELECT d.path, d.version, d.actor, d.ts, LENGTH(CAST(d.data AS BLOB)) FROM docs d "
        "WHERE d.room_id=? AND d.path > ? AND d.data IS NOT NULL AND NOT EXISTS (SELECT 1 FROM docs n "
        "WHERE n.room_id=d.room_id AND n.path=d.path AND n.version > d.version) ORDER BY d.path LIMIT ?",
        room_id, after, limit);
    return docHeads(rows);
  });
}

std::vector<Doc> DocHistory(Store& store, int64_t room_id, const std::string& path, int64_t limit) {
  // Deletion markers are listed too. The NULL test is made in SQL, so the stored texts are not
  // fetched, and a path without versions gives an empty list where GetDoc would throw.
  return store.Read([&](Q& q) {
    auto rows = q.query(
        "SELECT version, actor, ts, data IS NULL FROM docs WHERE room_id=? AND path=? ORDER BY version DESC LIMIT ?",
        room_id, path, limit);
    std::vector<Doc> out;
    while (rows.next()) {
      Doc doc;
      doc.Path = path;
      doc.Version = rows.i64(0);
      doc.Actor = rows.text(1);
      doc.TS = rows.real(2);
      doc.Deleted = rows.i64(3) != 0;
      out.push_back(std::move(doc));
    }
    return out;
  });
}

}  // namespace kiv::store
