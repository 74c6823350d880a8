#pragma once
// A single-threaded epoll HTTP/1.1 client for loopback measurements: many keep-alive
// connections, at most one request in flight on each, answers read by Content-Length (the
// server always sends one). Not a general client: no chunked bodies, no redirects, no TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::bench {

using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 0;  // 0: the connection failed or closed before a whole answer
  std::string body;
  Clock::time_point at;  // when the last byte was read
};

inline std::string Get(const std::string& target, const std::string& token = "") {
  std::string r = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + "\r\n";
}

// `headers`: further header lines, each ending in "\r\n".
inline std::string Post(const std::string& target, const std::string& token, const std::string& json,
                        const std::string& headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n" +
         headers + "\r\n" + json;
}

class Client {
 public:
  using Done = std::function<void(const Answer&)>;

  explicit Client(int port) : port_(port), ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (ep_ < 0) throw std::runtime_error("epoll_create1");
  }
  ~Client() {
    for (auto& c : conns_)
      if (c->fd >= 0) ::close(c->fd);
    ::close(ep_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects (blocking, loopback) and gives the connection's index.
  int open() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      ::close(fd);
      throw std::runtime_error(std::string("connect: ") + std::strerror(e));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    int index = static_cast<int>(conns_.size());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(index);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    conns_.push_back(std::move(conn));
    return index;
  }

  // Writes the request on the connection (as much as the socket takes at once); `done` runs
  // from `run` when the answer has been read.
  void send(int index, std::string request, Done done) {
    Conn& c = *conns_[index];
    if (c.fd < 0) {
      Answer failed;
      failed.at = Clock::now();
      done(failed);
      return;
    }
    c.out += request;
    c.done = std::move(done);
    flush(index);
  }

  // Serves the connections until `until()` holds (checked after every batch of readiness
  // reports) or the deadline passes; gives whether `until()` held.
  bool run(const std::function<bool()>& until, Clock::time_point deadline) {
    epoll_event events[256];
    while (!until()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) return false;
      int n = ::epoll_wait(ep_, events, 256, static_cast<int>(std::min<long long>(left, 50)));
      for (int i = 0; i < n; ++i) {
        int index = static_cast<int>(events[i].data.u32);
        if (events[i].events & EPOLLOUT) flush(index);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) receive(index);
      }
    }
    return true;
  }

  // Serves the connections for the given time.
  void runFor(Clock::duration span) {
    auto end = Clock::now() + span;
    run([end] { return Clock::now() >= end; }, end + std::chrono::seconds(1));
  }

 private:
  struct Conn {
    int fd = -1;
    std::string out;
    std::string in;
    Done done;
    bool watching_out = false;
  };

  void flush(int index) {
    Conn& c = *conns_[index];
    while (!c.out.empty()) {
      ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      fail(index);
      return;
    }
    bool want = !c.out.empty();
    if (want != c.watching_out) {
      epoll_event ev{};
      ev.events = want ? EPOLLIN | EPOLLOUT : EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(index);
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      c.watching_out = want;
    }
  }

  void receive(int index) {
    Conn& c = *conns_[index];
    char buf[16384];
    while (c.fd >= 0) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      fail(index);
      return;
    }
    deliver(index);
  }

  // Hands every whole answer in the buffer to its callback.
  void deliver(int index) {
    Conn& c = *conns_[index];
    while (true) {
      size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::string_view head(c.in.data(), end);
      size_t length = contentLength(head);
      if (c.in.size() < end + 4 + length) return;
      Answer answer;
      answer.at = Clock::now();
      if (head.size() > 12) answer.status = std::atoi(std::string(head.substr(9, 3)).c_str());
      answer.body = c.in.substr(end + 4, length);
      c.in.erase(0, end + 4 + length);
      Done done = std::move(c.done);
      c.done = nullptr;
      if (done) done(answer);
    }
  }

  static size_t contentLength(std::string_view head) {
    constexpr std::string_view kName = "\r\ncontent-length:";
    for (size_t i = 0; i + kName.size() <= head.size(); ++i) {
      bool same = true;
      for (size_t k = 0; k < kName.size() && same; ++k)
        same = std::tolower(static_cast<unsigned char>(head[i + k])) == kName[k];
      if (same) return std::strtoull(head.data() + i + kName.size(), nullptr, 10);
    }
    return 0;
  }

  void fail(int index) {
    Conn& c = *conns_[index];
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    Done done = std::move(c.done);
    c.done = nullptr;
    if (done) {
      Answer failed;
      failed.at = Clock::now();
      done(failed);
    }
  }

  int port_;
  int ep_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

// Sends one request on the connection and waits for its answer, at most `limit`.
inline Answer roundTrip(Client& client, int conn, const std::string& request,
                        Clock::duration limit = std::chrono::seconds(60)) {
  Answer answer;
  bool done = false;
  client.send(conn, request, [&](const Answer& a) {
    answer = a;
    done = true;
  });
  client.run([&] { return done; }, Clock::now() + limit);
  return answer;
}

}  // namespace kiv::bench
