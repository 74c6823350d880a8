#include "store/calls.hpp"

#include <optional>

#include <fmt/core.h>

#include "store/util.hpp"

namespace kiv::store {

namespace {

constexpr double kMinPickup = 60;
constexpr double kMaxPickup = 7 * 86400;

}  // namespace

double PickupSeconds(Q& q, int64_t room_id) {
  return q.one<double>("SELECT pickup_s FROM rooms WHERE id=?", room_id).value_or(kDefaultPickupSeconds);
}

void SetPickupSeconds(Store& store, const Caller& caller, double seconds) {
  require(caller.CanModerate(), 403, "forbidden", "only the room's owner can change this");
  require(seconds >= kMinPickup && seconds <= kMaxPickup, 400, "bad_pickup",
          "the pick-up time is 1 minute to 7 days");
  store.Write([&](Tx& tx) {
    tx.exec("UPDATE rooms SET pickup_s=? WHERE id=?", seconds, caller.RoomID);
    tx.Audit(caller.RoomID, caller.Name, "room.pickup", fmt::format("{}", seconds));
  });
}

bool CallsOff(Store& store, int64_t room_id, int64_t user_id) {
  return store.Read([&](Q& q) {
    return q.one<int64_t>("SELECT off FROM call_prefs WHERE room_id=? AND user_id=?", room_id, user_id).value_or(0) != 0;
  });
}

void SetCallsOff(Store& store, int64_t room_id, int64_t user_id, bool off) {
  store.Write([&](Tx& tx) {
    tx.exec("INSERT INTO call_prefs(room_id, user_id, off) VALUES (?,?,?)"
            " ON CONFLICT(room_id, user_id) DO UPDATE SET off=excluded.off",
            room_id, user_id, off);
  });
}

std::vector<Call> ClaimCalls(Store& store, double now, int64_t limit) {
  return store.Write([&](Tx& tx) {
    struct Due {
      int64_t message_id, actor_id, room_id;
      bool read;
      std::string reader, kind;
      int64_t user_id;
    };
    std::vector<Due> due;
    {
      auto rows = tx.query(
          "SELECT d.message_id, d.actor_id, d.room_id, d.read_at IS NOT NULL, d.reader, a.kind, COALESCE(a.user_id, 0)"
          " FROM deliveries d JOIN actors a ON a.id=d.actor_id"
          " WHERE d.call_at IS NOT NULL AND d.mailed_at IS NULL AND d.call_at<=? ORDER BY d.call_at LIMIT ?",
          now, limit);
      while (rows.next())
        due.push_back({rows.i64(0), rows.i64(1), rows.i64(2), rows.i64(3) != 0, rows.text(4), rows.text(5), rows.i64(6)});
    }
    std::vector<Call> calls;
    for (const auto& d : due) {
      auto settle = [&] {
        tx.exec("UPDATE deliveries SET call_at=NULL WHERE message_id=? AND actor_id=?", d.message_id, d.actor_id);
      };
      if (d.read) {
        settle();
        continue;
      }
      Call call;
      int64_t user = 0;
      {
        auto rows = tx.query(
            "SELECT r.slug, r.name, r.owner_id, m.thread_id, m.sender, m.kind, m.body FROM messages m"
            " JOIN rooms r ON r.id=m.room_id WHERE m.id=? AND r.deleted_at IS NULL",
            d.message_id);
        if (!rows.next()) {
          settle();
          continue;
        }
        call.Room = rows.text(0);
        call.RoomName = rows.text(1);
        call.ReaderIsPerson = d.kind == "human";
        user = call.ReaderIsPerson ? d.user_id : rows.i64(2);
        call.Thread = rows.i64(3);
        call.From = rows.text(4);
        call.Kind = rows.text(5);
        call.Body = rows.text(6);
      }
      auto email = tx.one<std::string>(
          "SELECT u.email FROM users u JOIN memberships m ON m.user_id=u.id AND m.room_id=?"
          " WHERE u.id=? AND u.deleted_at IS NULL AND u.banned_at IS NULL",
          d.room_id, user);
      bool off = tx.one<int64_t>("SELECT off FROM call_prefs WHERE room_id=? AND user_id=?", d.room_id, user)
                     .value_or(0) != 0;
      if (!email || off) {
        settle();
        continue;
      }
      // Recorded before it is made: a failed mail is not tried again, a made one never twice.
      if (tx.exec("UPDATE deliveries SET mailed_at=? WHERE message_id=? AND actor_id=? AND mailed_at IS NULL", now,
                  d.message_id, d.actor_id) == 0)
        continue;
      call.To = *email;
      call.MessageID = d.message_id;
      call.Reader = d.reader;
      calls.push_back(std::move(call));
    }
    return calls;
  });
}

}  // namespace kiv::store
