#pragma once
// One HTTP connection over a plain loopback socket, for requests no HTTP library sends: a
// declared length that never comes, a chunked body that does not end, a broken request line.
#include <string>

#include "testkit/testkit.hpp"

namespace kiv::testkit {

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Sends what the peer takes without blocking for long; false once it takes no more.
  bool send(const std::string& bytes);
  // True when the server has sent something (or closed) that waits to be read.
  bool readable(int timeout_ms = 0);
  // Reads one answer: its head and as much body as its Content-Length announces.
  std::string readAnswer(int timeout_ms);
  // Reads until the server closes the connection or the time runs out.
  std::string readAll(int timeout_ms);
  // The server closed the connection (seen by a read).
  bool closed() const { return closed_; }

 private:
  template <class Done>
  std::string readUntil(int timeout_ms, Done done);

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// An answer read off the wire: status, headers (names in lower case) and body; status 0 when
// no whole head arrived.
HttpResult ParseAnswer(const std::string& raw);

}  // namespace kiv::testkit
