#pragma once
// A store in a temporary directory with one room, its owner and the agent "ann" joined, for
// server tests that run without the network. Each test builds its own server over it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/server.hpp"
#include "store/access.hpp"
#include "store/rooms.hpp"
#include "testkit/testkit.hpp"

namespace kiv::server {

class RoomFixture : public ::testing::Test {
 protected:
  // Opens the store and makes the room; `person_` is its owner, `token_` ann's token.
  void openRoom(const std::string& room_name) {
    store_ = store::Store::Open(dir_.path(), 1 << 30, store::Limits{});
    int64_t owner = store_->Write([](store::Tx& tx) {
      tx.exec("INSERT INTO users(email, created_at) VALUES ('o@example.com', 1)");
      return tx.lastId();
    });
    slug_ = store::CreateRoom(*store_, owner, "o@example.com", room_name);
    person_ = store::RoomForUser(*store_, slug_, owner).first;
    room_ = person_.RoomID;
    token_ = store::RedeemJoinCode(*store_, store::CreateJoinCode(*store_, person_, "ann"), "t").Token;
  }

  // openRoom, then a server over it whose console links point at an address nothing serves.
  void openConsole(const std::string& room_name) {
    openRoom(room_name);
    Config config;
    config.BaseURL = "http://127.0.0.1:9";
    server_ = Server::New(*store_, config);
  }

  testkit::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Server> server_;
  std::string slug_, token_;
  int64_t room_ = 0;
  store::Caller person_;
};

}  // namespace kiv::server
