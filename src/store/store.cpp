#include "store/store.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "store/schema.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

// Thread that currently holds the connection; a second use from the same thread would wait
// for itself for ever, so it is refused as a programming error instead.
thread_local bool tl_holding = false;

void migrate(Db& db) {
  Q q(db);
  for (const auto& m : kMigrations) {
    auto count = q.one<int64_t>("SELECT count(*) FROM pragma_table_info(?) WHERE name=?", m.table, m.column);
    if (count.value_or(0) > 0) continue;
    db.script("ALTER TABLE " + m.table + " ADD COLUMN " + m.column + " " + m.type);
    if (!m.followUp.empty()) db.script(m.followUp);
  }
}

}  // namespace

std::unique_ptr<Store> Store::Open(const std::string& dir, int64_t max_bytes, Limits limits) {
  namespace fs = std::filesystem;
  fs::path chunks = fs::path(dir) / "chunks";
  std::error_code ec;
  bool existed = fs::is_directory(chunks, ec);
  fs::create_directories(chunks, ec);
  if (ec) throw DbError("create " + chunks.string() + ": " + ec.message());
  if (!existed) ::chmod(chunks.c_str(), 0750);

  std::unique_ptr<Store> store(new Store());
  store->dir_ = dir;
  store->max_bytes_ = max_bytes;
  store->limits_ = limits;
  store->db_ = std::make_unique<Db>((fs::path(dir) / "kiv.db").string());
  Db& db = *store->db_;
  db.script("PRAGMA busy_timeout=10000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
            "PRAGMA cache_size=-65536; PRAGMA foreign_keys=OFF;");
  try {
    db.script(kSchema);
  } catch (const DbError& e) {
    throw DbError(std::string("schema: ") + e.what());
  }
  try {
    migrate(db);
  } catch (const DbError& e) {
    throw DbError(std::string("migrate: ") + e.what());
  }
  return store;
}

void Store::Listen(std::function<void(int64_t)> listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(std::move(listener));
}

void Store::notify(const std::set<int64_t>& rooms) {
  if (rooms.empty()) return;
  std::vector<std::function<void(int64_t)>> copy;
  {
    std::lock_guard lock(listeners_mu_);
    copy = listeners_;
  }
  for (int64_t room : rooms)
    for (auto& listener : copy) listener(room);
}

Store::Session::Session(Store& store, bool write) : store_(store) {
  if (tl_holding) throw std::logic_error("store: nested use of the one connection");
  lock_ = std::unique_lock(store.conn_mu_);
  tl_holding = true;
  try {
    store.db_->script(write ? "BEGIN IMMEDIATE" : "BEGIN");
  } catch (...) {
    tl_holding = false;
    throw;
  }
}

void Store::Session::commit() {
  store_.db_->script("COMMIT");
  open_ = false;
}

Store::Session::~Session() {
  if (open_) {
    try {
      store_.db_->script("ROLLBACK");
    } catch (...) {
      // The transaction may already be gone (a failed COMMIT ends it); nothing is left to undo.
    }
  }
  tl_holding = false;
}

int64_t Tx::Emit(int64_t room_id, const std::string& actor, const std::string& kind, const std::string& subject,
                 const std::vector<std::string>& recipients, const nlohmann::json& payload) {
  nlohmann::json list = uniqueSorted(recipients);
  const nlohmann::json& body = payload.is_null() ? nlohmann::json::object() : payload;
  exec("INSERT INTO events(room_id, ts, actor, kind, subject, recipients, payload) VALUES (?,?,?,?,?,?,?)",
       room_id, Now(), actor, kind, subject, toJSON(list), toJSON(body));
  touched_.insert(room_id);
  return lastId();
}

void Tx::Audit(int64_t room_id, const std::string& actor, const std::string& action, const std::string& detail) {
  exec("INSERT INTO audit(room_id, ts, actor, action, detail) VALUES (?,?,?,?,?)", room_id, Now(), actor, action,
       detail);
}

}  // namespace kiv::store
