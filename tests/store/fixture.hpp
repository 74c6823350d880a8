#pragma once
// A store in a temporary directory with a room and callers made by plain inserts, so that the
// rules of each domain can be tested without the room and access operations.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.hpp"
#include "store/error.hpp"
#include "store/store.hpp"
#include "store/util.hpp"
#include "testkit/testkit.hpp"

namespace kiv::testing {

// The kiv::Error a call throws; fails the test when it throws none.
template <class F>
Error refusal(F&& call) {
  try {
    call();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "expected a refusal";
  return Error(0, "", "");
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { store_ = store::Store::Open(dir_.path(), 1 << 30, store::Limits{}); }

  // A person (created when missing) and its e-mail's user id.
  int64_t user(const std::string& email) {
    return store_->Write([&](store::Tx& tx) {
      tx.exec("INSERT OR IGNORE INTO users(email, created_at) VALUES (?, ?)", email, kiv::Now());
      return *tx.one<int64_t>("SELECT id FROM users WHERE email=?", email);
    });
  }

  // A room with this slug, owned by owner@example.com.
  int64_t room(const std::string& slug) {
    int64_t owner = user("owner@example.com");
    return store_->Write([&](store::Tx& tx) {
      tx.exec("INSERT INTO rooms(slug, name, owner_id, quota_bytes, created_at) VALUES (?,?,?,?,?)", slug, slug, owner,
              int64_t{1} << 30, kiv::Now());
      int64_t id = tx.lastId();
      tx.exec("INSERT INTO memberships(room_id, user_id, role, created_at) VALUES (?,?,?,?)", id, owner, "owner",
              kiv::Now());
      return id;
    });
  }

  // An actor in the room: kind "agent" (role "agent") or "human" (role given).
  store::Caller actor(int64_t room_id, const std::string& name, const std::string& kind = "agent",
                      const std::string& role = "") {
    int64_t uid = user(name + "@example.com");
    store::Caller c;
    c.RoomID = room_id;
    c.Name = name;
    c.Kind = kind;
    c.UserID = uid;
    c.Role = kind == "agent" ? "agent" : (role.empty() ? "member" : role);
    c.ActorID = store_->Write([&](store::Tx& tx) {
      c.Room = *tx.one<std::string>("SELECT slug FROM rooms WHERE id=?", room_id);
      tx.exec("INSERT INTO actors(room_id, name, kind, user_id, created_at) VALUES (?,?,?,?,?)", room_id, name, kind,
              uid, kiv::Now());
      int64_t id = tx.lastId();
      if (kind == "human")
        tx.exec("INSERT OR REPLACE INTO memberships(room_id, user_id, role, created_at) VALUES (?,?,?,?)", room_id,
                uid, c.Role, kiv::Now());
      return id;
    });
    return c;
  }

  int64_t count(const std::string& table) {
    return store_->Read([&](store::Q& q) { return *q.one<int64_t>("SELECT count(*) FROM " + table); });
  }

  testkit::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace kiv::testing
