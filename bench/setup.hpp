#pragma once
// What the end-to-end benchmarks set up around a real `kiv serve`: rooms, agents and messages
// seeded through the store's own operations (as the operator's tools do), and the process
// limits a few thousand connections need.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "store/access.hpp"
#include "store/rooms.hpp"
#include "store/store.hpp"
#include "store/util.hpp"
#include "testkit/testkit.hpp"

namespace kiv::bench {

struct Agent {
  std::string name;
  std::string token;
};

inline int portOf(const testkit::ServerProcess& server) {
  return std::stoi(server.url().substr(server.url().rfind(':') + 1));
}

// A loopback port that was free a moment ago.
inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Raises this process's open-file limit to its hard limit; servers started later inherit it.
inline void raiseFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The store of a data directory, opened with room for as many agents and messages as a
// measurement needs. It may run beside a server on the same directory (SQLite's busy wait
// lets both share the database) or before the server starts.
class Seeder {
 public:
  explicit Seeder(const std::string& data_dir, store::Limits limits = roomy()) {
    store_ = store::Store::Open(data_dir, int64_t{1} << 30, limits);
    owner_ = store_->Write([&](store::Tx& tx) {
      tx.exec("INSERT OR IGNORE INTO users(email, created_at) VALUES (?, ?)", kEmail, kiv::Now());
      return *tx.one<int64_t>("SELECT id FROM users WHERE email=?", kEmail);
    });
  }

  // Limits far above what the benchmarks seed.
  static store::Limits roomy() {
    store::Limits limits;
    limits.AgentsPerRoom = 100000;
    limits.RoomsPerUser = 100000;
    limits.MessagesPerDay = 100000000;
    return limits;
  }

  store::Store& store() { return *store_; }

  // A new room owned by the benchmark's person; gives its slug.
  std::string room(const std::string& name) { return store::CreateRoom(*store_, owner_, kEmail, name); }

  // `count` agents named prefix0, prefix1, ... joined to the room through join codes.
  std::vector<Agent> agents(const std::string& slug, const std::string& prefix, int count) {
    auto owner = store::RoomForUser(*store_, slug, owner_).first;
    std::vector<Agent> out;
    for (int i = 0; i < count; ++i) {
      std::string name = prefix + std::to_string(i);
      std::string code = store::CreateJoinCode(*store_, owner, name);
      out.push_back({name, store::RedeemJoinCode(*store_, code, "bench").Token});
    }
    return out;
  }

  // Dates the room's messages of the last 24 hours two days back, as in a room whose history
  // built up over time. Sending counts the room's messages of the last 24 hours, so a long
  // history seeded within seconds would make every later send slower than the one before.
  // Gives false when the store keeps no such column (then nothing changes).
  bool ageMessages(int64_t room_id) {
    try {
      store_->Write([&](store::Tx& tx) {
        double now = kiv::Now();
        tx.exec("UPDATE messages SET ts = ts - 172800 WHERE room_id=? AND ts > ?", room_id, now - 86400);
      });
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The agent as the store sees it when it calls.
  store::Caller caller(const Agent& agent, const std::string& slug) {
    return store::Authenticate(*store_, agent.token, slug);
  }

 private:
  static constexpr const char* kEmail = "bench@example.com";
  std::unique_ptr<store::Store> store_;
  int64_t owner_ = 0;
};

}  // namespace kiv::bench
