/*
 * Speaks HTTP over a bare loopback socket and splits what comes back into status, headers and
 * body. The constructor connects, and sending and reading share that one descriptor until the
 * destructor closes it. Both ways of reading go through one loop that gathers bytes until its test
 * is met, the peer closes or the time is up; the text it returns is what ParseAnswer takes.
 */
#include "testkit/raw.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

namespace kiv::testkit {

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConnection::~RawConnection() { ::close(fd_); }

bool RawConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    // No room in the socket for 50 ms ends the call. A partial send still counts as true, so a
    // caller that repeats the call sees false once nothing more fits.
    if (::poll(&p, 1, 50) <= 0) return sent > 0;
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool RawConnection::readable(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

template <class Done>
std::string RawConnection::readUntil(int timeout_ms, Done done) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (!done(got) && std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 100 ms brings the loop back to its deadline, which is overrun by about
    // one slice at most.
    if (!readable(100)) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string RawConnection::readAnswer(int timeout_ms) {
  return readUntil(timeout_ms, [](const std::string& got) {
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    size_t at = got.find("Content-Length: ");
    if (at != std::string::npos && at < end) length = std::stoul(got.substr(at + 16));
    // With the blank line at 40 and a length of 5, the answer is whole at 49 bytes.
    return got.size() >= end + 4 + length;
  });
}

std::string RawConnection::readAll(int timeout_ms) {
  return readUntil(timeout_ms, [](const std::string&) { return false; });
}

HttpResult ParseAnswer(const std::string& raw) {
  HttpResult r;
  size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stol(raw.substr(9, 3));
  size_t line = raw.find("\r\n") + 2;
  // The last field's line break starts at end, so the step past it leaves the loop.
  while (line < end) {
    size_t next = raw.find("\r\n", line);
    std::string field = raw.substr(line, next - line);
    size_t colon = field.find(':');
    if (colon != std::string::npos) {
      std::string name = field.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t value = field.find_first_not_of(' ', colon + 1);
      r.headers[name] = value == std::string::npos ? "" : field.substr(value);
    }
    line = next + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

}  // namespace kiv::testkit
