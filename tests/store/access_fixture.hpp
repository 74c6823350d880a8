#pragma once
// Rooms, people and agents made through the room and access operations themselves, plus the
// two checks every refusal needs: the exact error, and a database left as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "store/access.hpp"
#include "store/fixture.hpp"
#include "store/rooms.hpp"

namespace kiv::testing {

// Runs the operation and expects it to throw exactly this refusal.
inline void expectRefusal(const std::function<void()>& operation, int status, const std::string& code,
                          const std::string& message = "") {
  try {
    operation();
    ADD_FAILURE() << "expected " << status << " " << code << ", but the operation succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), status) << e.what();
    EXPECT_EQ(e.code(), code) << e.what();
    if (!message.empty()) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

class AccessFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    listen();
  }

  // Reopens the store with other limits (the old connection closes).
  void reopen(store::Limits limits) {
    store_.reset();
    store_ = store::Store::Open(dir_.path(), 1 << 30, limits);
    listen();
  }

  // A room created by the person; gives the owner's Caller.
  store::Caller ownRoom(const std::string& email, const std::string& name = "Team") {
    std::string slug = store::CreateRoom(*store_, user(email), email, name);
    return store::RoomForUser(*store_, slug, user(email)).first;
  }

  // The person joins the caller's room with the role; gives the person's Caller.
  store::Caller join(const store::Caller& owner, const std::string& email, const std::string& role = "member") {
    int64_t uid = user(email);
    store_->Write([&](store::Tx& tx) { store::addMember(tx, owner.RoomID, uid, email, role); });
    return store::RoomForUser(*store_, owner.Room, uid).first;
  }

  // An agent connected by the person; gives its redemption.
  store::Joined connect(const store::Caller& person, const std::string& name) {
    return store::RedeemJoinCode(*store_, store::CreateJoinCode(*store_, person, name), "test client");
  }

  // Every row that the room, access and account operations write, as text: equal before and after an
  // operation means it changed nothing.
  std::string dump() {
    return store_->Read([](store::Q& q) {
      std::string out;
      for (std::string table : {"users", "rooms", "memberships", "actors", "invites", "join_codes", "tokens", "events",
                                "audit", "reports", "leases", "sessions", "login_codes", "web_sessions"}) {
        std::string columns =
            *q.one<std::string>("SELECT group_concat('quote(' || name || ')', '||''|''||') FROM pragma_table_info(?)",
                                table);
        auto rows = q.query("SELECT " + columns + " FROM " + table + " ORDER BY rowid");
        out += table + ":";
        while (rows.next()) out += " [" + rows.text(0) + "]";
        out += "\n";
      }
      return out;
    });
  }

  // The refusal, leaving every row as it was and waking nobody.
  void expectRefusedQuietly(const std::function<void()>& operation, int status, const std::string& code,
                            const std::string& message = "") {
    std::string before = dump();
    int woken = wakes_;
    expectRefusal(operation, status, code, message);
    EXPECT_EQ(dump(), before) << "a refused " << code << " changed the database";
    EXPECT_EQ(wakes_, woken);
  }

  std::atomic<int> wakes_{0};  // listener calls after commits

 private:
  void listen() {
    store_->Listen([this](const store::Appended&) { ++wakes_; });
  }
};

}  // namespace kiv::testing
