/*
 * Keeps the versions of a room's paths as rows of one table: a change adds a row, and a deletion
 * is a row without a sha, so earlier versions stay readable. BindFile looks up the blob or the
 * live head, takes the next number, inserts and emits within a single write. The reads hand their
 * rows to scanFiles, which goes by column position, and the highest version of a path counts as
 * its head.
 */
#include "store/files.hpp"

#include "store/error.hpp"
#include "store/util.hpp"
#include "store/versions.hpp"

namespace kiv::store {

namespace {

Error noFile(const std::string& path) { return Fail(404, "not_found", "no file {}", path); }

// The order must stay that of scanFiles' column indexes; ListFiles spells out the same list with
// its own table alias.
constexpr char kColumns[] = "SELECT path, version, sha, size, actor, ts, message FROM files ";

}  // namespace

nlohmann::json toJSONValue(const File& file) {
  return {{"path", file.Path},
          {"version", file.Version},
          {"sha", file.SHA ? nlohmann::json(*file.SHA) : nlohmann::json()},
          {"size", file.SHA && file.Size ? nlohmann::json(*file.Size) : nlohmann::json()},
          {"actor", file.Actor},
          {"ts", file.TS},
          {"message", file.Message}};
}

std::vector<File> scanFiles(Rows& rows) {
  std::vector<File> out;
  while (rows.next()) {
    File f;
    f.Path = rows.text(0);
    f.Version = rows.i64(1);
    f.SHA = rows.optText(2);
    if (f.SHA) f.Size = rows.optI64(3);
    f.Actor = rows.text(4);
    f.TS = rows.real(5);
    f.Message = rows.text(6);
    out.push_back(std::move(f));
  }
  return out;
}

File BindFile(Store& store, const Caller& caller, const std::string& path, const std::string& sha,
              std::optional<int64_t> base, bool force, const std::string& message) {
  File file;
  file.Path = path;
  file.Actor = caller.Name;
  file.TS = Now();
  file.Message = cutUTF8(message, kFileMessageBytes);
  checkPath(path);
  checkText(message, "message");
  store.Write([&](Tx& tx) {
    if (!sha.empty()) {
      // Looked up by room as well as sha, so a blob that only another room holds gives 404.
      auto size = tx.one<int64_t>("SELECT size FROM blobs WHERE room_id=? AND sha=?", caller.RoomID, sha);
      if (!size) throw Fail(404, "not_found", "no blob {}; upload it first", sha);
      file.SHA = sha;
      file.Size = *size;
    } else {
      // Checked before the base, so deleting an already deleted path gives 404 and adds no second
      // marker.
      if (!headVersion(tx, "files", caller.RoomID, path).live) throw noFile(path);
      if (!base && !force) throw Fail(409, "conflict", "pass the version you delete as the base, or force");
    }
    // Numbered in the transaction that inserts the row, so no other write can come between the
    // two.
    file.Version = nextVersion(tx, "files", caller.RoomID, path, base, force);
    tx.exec("INSERT INTO files(room_id, path, version, sha, size, actor, ts, message) VALUES (?,?,?,?,?,?,?,?)",
            caller.RoomID, path, file.Version, file.SHA, file.Size, file.Actor, file.TS, file.Message);
    tx.Emit(caller.RoomID, caller.Name, file.SHA ? "file.updated" : "file.deleted", path, {},
            {{"version", file.Version},
             {"size", file.Size ? nlohmann::json(*file.Size) : nlohmann::json()},
             {"message", firstChars(message, kFileMessagePreview)}});
  });
  return file;
}

File GetFile(Store& store, int64_t room_id, const std::string& path, int64_t version) {
  return store.Read([&](Q& q) {
    // With versions 1 and 2 bound and 3 a deletion, version 0 picks row 3 and ends in 404, while
    // version 2 still gives its file.
    auto rows = version == 0
                    ? q.query(std::string(kColumns) + "WHERE room_id=? AND path=? ORDER BY version DESC LIMIT 1",
                              room_id, path)
                    : q.query(std::string(kColumns) + "WHERE room_id=? AND path=? AND version=?", room_id, path,
                              version);
    auto found = scanFiles(rows);
    if (found.empty() || !found[0].SHA) throw noFile(path);
    return found[0];
  });
}

std::vector<File> ListFiles(Store& store, int64_t room_id, const std::string& prefix, bool deleted) {
  // The inner query picks the heads before deletions are filtered out; filtering inside it would
  // bring back the last bound version of a deleted path.
  return store.Read([&](Q& q) {
    // substr/length compare exactly; LIKE would fold case and treat % and _ as wildcards.
    auto rows = q.query(
        "SELECT f.path, f.version, f.sha, f.size, f.actor, f.ts, f.message FROM files f "
        "JOIN (SELECT path, MAX(version) AS v FROM files WHERE room_id=? AND substr(path, 1, length(?))=? "
        "GROUP BY path) h ON f.path=h.path AND f.version=h.v "
        "WHERE f.room_id=? AND (? OR f.sha IS NOT NULL) ORDER BY f.path",
        room_id, prefix, prefix, room_id, deleted);
    return scanFiles(rows);
  });
}

std::vector<File> FileHistory(Store& store, int64_t room_id, const std::string& path, int64_t limit) {
  return store.Read([&](Q& q) {
    // Deletion markers are listed too, and an unknown path gives an empty list, not a 404.
    auto rows = q.query(std::string(kColumns) + "WHERE room_id=? AND path=? ORDER BY version DESC LIMIT ?", room_id,
                        path, limit);
    return scanFiles(rows);
  });
}

}  // namespace kiv::store
