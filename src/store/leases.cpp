/*
 * Keeps named locks per room, each a row with a holder and an expiry. A row counts only while the
 * clock is before its expiry, so an expired one blocks nobody and is not listed even while it
 * stays in the table. Taking, renewing, releasing and expiring a lock each emit their event in the
 * same write as the change. Expiry runs in two steps, a read that collects rows and a write that
 * checks each of them again.
 */
#include "store/leases.hpp"

#include <cmath>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "store/error.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

// Hours and minutes of the moment (its whole seconds, UTC), as in "14:05Z".
std::string expiryClock(double ts) {
  std::time_t t = static_cast<std::time_t>(std::floor(ts));
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}Z", tm.tm_hour, tm.tm_min);
}

// The room's row for the name, live or not.
std::optional<Lease> leaseRow(Q& q, int64_t room_id, const std::string& name) {
  auto rows = q.query("SELECT holder, acquired_at, expires_at, note FROM leases WHERE room_id=? AND name=?", room_id,
                      name);
  if (!rows.next()) return std::nullopt;
  return Lease{name, rows.text(0), rows.real(1), rows.real(2), rows.text(3), false};
}

}  // namespace

nlohmann::json toJSONValue(const Lease& lease) {
  nlohmann::json out = {{"name", lease.Name},
                        {"holder", lease.Holder},
                        {"acquired_at", lease.AcquiredAt},
                        {"expires_at", lease.ExpiresAt},
                        {"note", lease.Note}};
  // Only Acquire sets this, so listed leases come without the member.
  if (lease.Renewed) out["renewed"] = true;
  return out;
}

Lease Acquire(Store& store, const Caller& caller, const std::string& name, const std::string& note, double ttl_s) {
  if (!matches(patterns().leaseName, name)) throw Fail(400, "bad_name", "invalid lock name {}", quote(name));
  // Zero asks for the default and has to be replaced before the range check, which would refuse
  // it.
  if (ttl_s == 0) ttl_s = kLeaseDefaultTTL;
  // Written so that NaN fails as well.
  if (!(ttl_s >= kLeaseMinTTL && ttl_s <= kLeaseMaxTTL)) throw Fail(400, "bad_ttl", "ttl must be 1 s to 7 days");
  checkText(note, "note");
  // The lookup and the insert share one write transaction, so no other caller can take the name in
  // between.
  return store.Write([&](Tx& tx) {
    double now = Now();
    std::optional<Lease> row = leaseRow(tx, caller.RoomID, name);
    // At the exact moment of expiry the lease is already over, matching the comparisons in the
    // queries below.
    bool live = row && now < row->ExpiresAt;
    // Only another's live lease refuses the call; an expired one can be taken over by anyone.
    if (live && row->Holder != caller.Name)
      throw Fail(409, "held", "{} is held by {} until {}", name, row->Holder, expiryClock(row->ExpiresAt))
          .With("holder", row->Holder)
          .With("expires_at", row->ExpiresAt)
          .With("note", row->Note);
    // A renewal keeps the time of acquisition but counts the new expiry from now: with 50 s left,
    // renewing for 10 s shortens the lease to 10 s. The note is replaced too, so renewing without
    // one clears it.
    Lease lease{name, caller.Name, live ? row->AcquiredAt : now, now + ttl_s, cutUTF8(note, kLeaseNoteBytes), live};
    tx.exec("INSERT OR REPLACE INTO leases(room_id, name, holder, acquired_at, expires_at, note) VALUES (?,?,?,?,?,?)",
            caller.RoomID, name, lease.Holder, lease.AcquiredAt, lease.ExpiresAt, lease.Note);
    tx.Emit(caller.RoomID, caller.Name, live ? "lease.renewed" : "lease.acquired", name, {},
            {{"holder", lease.Holder},
             {"expires_at", lease.ExpiresAt},
             {"note", firstChars(note, kLeaseNotePreview)}});
    return lease;
  });
}

std::vector<Lease> Leases(Store& store, int64_t room_id, const std::string& prefix) {
  // An empty prefix lists every live lease of the room, since it equals the first zero characters
  // of any name.
  return store.Read([&](Q& q) {
    // An exact prefix test: LIKE would fold case and treat % and _ as wildcards.
    auto rows = q.query(
        "SELECT name, holder, acquired_at, expires_at, note FROM leases "
        "WHERE room_id=? AND expires_at > ? AND substr(name, 1, length(?))=? ORDER BY name",
        room_id, Now(), prefix, prefix);
    std::vector<Lease> out;
    while (rows.next())
      out.push_back(Lease{rows.text(0), rows.text(1), rows.real(2), rows.real(3), rows.text(4), false});
    return out;
  });
}

void Release(Store& store, const Caller& caller, const std::string& name) {
  store.Write([&](Tx& tx) {
    auto holder = tx.one<std::string>("SELECT holder FROM leases WHERE room_id=? AND name=? AND expires_at > ?",
                                      caller.RoomID, name, Now());
    // An expired lease is reported as missing even to its holder; its row is left for the expiry
    // sweep, which emits its own event.
    if (!holder) throw Fail(404, "not_found", "no lock {}", name);
    if (*holder != caller.Name && !caller.CanModerate())
      throw Fail(403, "forbidden", "{} is held by {}; only they or the room's owner can release it", name, *holder);
    tx.exec("DELETE FROM leases WHERE room_id=? AND name=?", caller.RoomID, name);
    // The caller may be a moderator, so the holder is named separately.
    tx.Emit(caller.RoomID, caller.Name, "lease.released", name, {*holder}, {{"holder", *holder}});
  });
}

std::vector<ExpiredLease> expiredLeases(Q& q, double now) {
  auto rows = q.query("SELECT room_id, name, holder, expires_at FROM leases WHERE expires_at <= ?", now);
  std::vector<ExpiredLease> out;
  while (rows.next()) out.push_back(ExpiredLease{rows.i64(0), rows.text(1), rows.text(2), rows.real(3)});
  return out;
}

int64_t removeExpired(Tx& tx, const std::vector<ExpiredLease>& rows) {
  int64_t removed = 0;
  for (const auto& r : rows) {
    // A renewal or takeover since the read wrote a later expiry (now plus at least a
    // second), so a row that still carries the expiry and holder that were read is the
    // expired one.
    if (tx.exec("DELETE FROM leases WHERE room_id=? AND name=? AND holder=? AND expires_at=?", r.RoomID, r.Name,
                r.Holder, r.ExpiresAt) == 0)
      continue;
    // Reached only when the delete hit a row, so a lease released or renewed meanwhile gives no
    // expiry event.
    tx.Emit(r.RoomID, "kiv", "lease.expired", r.Name, {r.Holder}, {{"holder", r.Holder}});
    ++removed;
  }
  return removed;
}

void ExpireLeases(Store& store) {
  auto expired = store.Read([](Q& q) { return expiredLeases(q, Now()); });
  // With nothing expired, the sweep ends without opening a write transaction.
  if (expired.empty()) return;
  store.Write([&](Tx& tx) { removeExpired(tx, expired); });
}

}  // namespace kiv::store
