#pragma once
// A minimal WebSocket client over a plain socket, enough to follow an event stream in tests:
// the opening handshake, reading unmasked text frames, and sending one masked frame.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace kiv::testkit {

class WsClient {
 public:
  // Connects and sends the handshake; `status` is the HTTP status of the answer. A
  // `receive_buffer` in bytes makes a client whose socket fills after little unread data.
  WsClient(int port, const std::string& target, const std::string& token, const std::string& origin = "",
           int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer " +
                      token + "\r\n" + (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(5000)) return;
    }
    size_t end = buffer_.find("\r\n\r\n") + 4;
    head_ = buffer_.substr(0, end);
    buffer_.erase(0, end);
    if (head_.size() > 12) status = std::stoi(head_.substr(9, 3));
    // A refused upgrade carries a body after its head.
    auto cl = head_.find("Content-Length: ");
    if (status != 101 && cl != std::string::npos) {
      size_t n = std::stoul(head_.substr(cl + 16));
      while (buffer_.size() < n && fill(5000)) {
      }
      body = buffer_.substr(0, n);
    }
  }
  ~WsClient() { close(); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next text message, or nothing when none arrives in time or the stream closed.
  // `close_code` is set when a close frame arrives.
  std::optional<std::string> next(int timeout_ms = 5000) {
    while (true) {
      if (buffer_.size() >= 2) {
        unsigned char b0 = buffer_[0], b1 = buffer_[1];
        size_t len = b1 & 0x7f, off = 2;
        if (len == 126) {
          if (buffer_.size() < 4) goto more;
          len = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
          off = 4;
        } else if (len == 127) {
          if (buffer_.size() < 10) goto more;
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buffer_[i]);
          off = 10;
        }
        if (buffer_.size() >= off + len) {
          std::string payload = buffer_.substr(off, len);
          buffer_.erase(0, off + len);
          int opcode = b0 & 0x0f;
          if (opcode == 8) {
            close_code = payload.size() >= 2
                             ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                             : 1005;
            close_reason = payload.size() > 2 ? payload.substr(2) : "";
            return std::nullopt;
          }
          if (opcode == 1) return payload;
          continue;
        }
      }
    more:
      if (!fill(timeout_ms)) return std::nullopt;
    }
  }

  // Sends one masked text frame (clients must mask).
  void sendText(const std::string& text) { sendFrame(0x81, text); }
  // Sends a ping control frame; the answering pong is skipped by next().
  void sendPing(const std::string& text = "p") { sendFrame(0x89, text); }

  void sendFrame(unsigned char first, const std::string& text) {
    std::string frame;
    frame.push_back(static_cast<char>(first));
    frame.push_back(static_cast<char>(0x80 | text.size()));
    const unsigned char mask[4] = {1, 2, 3, 4};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
  }

  int status = 0;
  int close_code = 0;
  std::string close_reason;  // the text of the close frame
  std::string body;

 private:
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  std::string head_;
};

}  // namespace kiv::testkit
