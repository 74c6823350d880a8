// The network core: the listener, one coroutine per connection on a single io thread, a
// worker pool for every handler, long-poll and WebSocket waits that hold no thread, the
// periodic task and graceful shutdown. The only file that sees Beast and Asio.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "base/background.hpp"
#include "base/clock.hpp"
#include "server/http.hpp"
#include "server/target.hpp"
#include "base/log.hpp"
#include "store/util.hpp"

namespace kiv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kFirstRead = 512;  // bytes of a request read while its connection waits for it
constexpr size_t kClientMessageMax = 4096;  // WebSocket messages from clients
constexpr auto kHeaderTimeout = 10s;
constexpr auto kBodyTimeout = 30s;    // the whole body, however slowly it drips
constexpr auto kLingerTimeout = 1s;   // draining a refused body so the answer is not reset away
constexpr size_t kLingerBytes = 64 * 1024;
constexpr auto kIdleTimeout = 120s;
constexpr auto kShutdownGrace = 5s;
constexpr auto kStreamReread = 30s;
constexpr auto kStreamSendTimeout = 20s;  // a stream message the client takes none of, at most
// Waits ended per turn of the io thread when one commit wakes many: between two turns the
// thread serves whatever else came, the committing request's own answer first of all.
constexpr size_t kWakeSlice = 64;
constexpr auto kShedPause = 50ms;         // between accepts while the process has no descriptor left
constexpr size_t kPipeBytes = 1024 * 1024;  // a streamed request body held in memory, at most
constexpr size_t kPieceBytes = 256 * 1024;  // read from the socket at a time
constexpr size_t kSendTurn = 4 << 20;       // a file body sent by one bulk worker turn, at most
constexpr int kBodyWorkers = 8;             // handlers of streamed bodies running at once
constexpr int kBulkWorkers = 2;             // file bodies and bulk handlers running at once
// Body and bulk workers run this much nicer than the rest of the server: hashing, disk writes
// and syncs and file sends then give way to the io thread and the request workers whenever
// the cores are busy.
constexpr int kBackgroundNice = 5;

// Moves the calling worker to the background (see RunInBackground), once per thread.
void runInBackground(const char* name) {
  thread_local bool moved = false;
  if (moved) return;
  moved = true;
  RunInBackground(name, kBackgroundNice);
}

// The scheduler slice the io thread and the request workers ask for. Their turns are short,
// and a thread woken with a shorter slice than the one running takes the core at once, rather
// than after the running thread's slice: body workers and other processes then never hold a
// request's next step back for milliseconds. Kernels without per-thread slices ignore it.
constexpr uint64_t kPromptSliceNs = 200'000;

// The kernel's argument of sched_setattr, which the C library does not declare.
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};

// Asks for the short slice for the calling thread, once per thread.
void runPromptly() {
  thread_local bool asked = false;
  if (asked) return;
  asked = true;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  errno = 0;
  attr.sched_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno != 0) return;
  attr.sched_runtime = kPromptSliceNs;
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
}

enum class Woke { kSignal, kTimer, kData, kGone };

// What woke a wait: shared with the socket watch, which may outlive the wait briefly.
struct WaitState {
  explicit WaitState(asio::steady_timer& t) : timer(&t) {}
  asio::steady_timer* timer;   // ended when the socket reports
  std::shared_ptr<void> owner;  // keeps the timer, when this state does not hold it
  bool data = false;
  bool gone = false;
  bool done = false;
};

// A wait that holds its own timer: one allocation for both.
struct TimedWait : WaitState {
  TimedWait(asio::io_context& ioc, std::chrono::steady_clock::duration limit) : WaitState(own), own(ioc, limit) {}
  asio::steady_timer own;
};

// Watches the idle socket of a waiting request: EOF or an error means the client went away;
// bytes waiting (a pipelined request or a WebSocket frame) end the watch. A readiness report
// without bytes is a false alarm and is watched again.
void watchSocket(tcp::socket& socket, std::shared_ptr<WaitState> state) {
  socket.async_wait(tcp::socket::wait_read, [&socket, state](beast::error_code ec) {
    if (state->done || ec == asio::error::operation_aborted) return;
    if (!ec) {
      char byte;
      ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        watchSocket(socket, state);
        return;
      }
      if (n > 0) state->data = true;
      else state->gone = true;
    } else {
      state->gone = true;
    }
    state->timer->cancel();
  });
}

// A streamed body as the core holds it: failed from outside when the server stops or the
// handler ends without it, and asked afterwards whether it arrived whole.
class CoreBody : public BodyReader {
 public:
  // Any thread. Reads from now on throw `why`, unless the whole body had arrived.
  virtual void fail(std::string why) = 0;
  // The whole body arrived (the reader may not have taken all of it).
  virtual bool complete() const = 0;
};

// The bounded buffer between a streamed body's reading coroutine (io thread), which fills it,
// and the handler (a worker), which empties it. The coroutine waits on `wake` whenever the
// buffer is full (or, for a client that waits for "100 Continue", until the handler first
// asks for the body); a read that lets it go on ends that wait through the io thread.
class BodyPipe final : public CoreBody {
 public:
  explicit BodyPipe(asio::io_context& ioc)
      : wake(std::make_shared<asio::steady_timer>(ioc, asio::steady_timer::time_point::max())), ioc_(ioc) {}

  size_t read(char* buf, size_t cap) override {
    std::unique_lock lock(mu_);
    wanted_ = true;
    wakeFiller();
    ready_.wait(lock, [&] { return held() > 0 || ended_ || !failure_.empty(); });
    if (held() == 0) {
      if (!failure_.empty()) throw std::runtime_error(failure_);
      return 0;
    }
    size_t n = std::min(cap, held());
    std::memcpy(buf, data_.data() + head_, n);
    head_ += n;
    if (head_ == data_.size()) {
      data_.clear();
      head_ = 0;
    }
    wakeFiller();
    return n;
  }

  bool broken() const override {
    std::lock_guard lock(mu_);
    return !failure_.empty();
  }

  // io thread: true when a piece fits now (and, with `asked`, the handler asked for the body);
  // else the handler is to end a wait on `wake` once it reads.
  bool claimRoom(bool asked) {
    std::lock_guard lock(mu_);
    if ((wanted_ || !asked) && kPipeBytes - held() >= kPieceBytes) return true;
    waiting_ = true;
    return false;
  }

  void push(const char* bytes, size_t n) {
    std::lock_guard lock(mu_);
    if (head_ > 0) {
      data_.erase(0, head_);
      head_ = 0;
    }
    data_.append(bytes, n);
    ready_.notify_all();
  }

  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    ready_.notify_all();
  }

  void fail(std::string why) override {
    std::lock_guard lock(mu_);
    if (failure_.empty() && !ended_) failure_ = std::move(why);
    ready_.notify_all();
  }

  bool complete() const override {
    std::lock_guard lock(mu_);
    return ended_;
  }

  std::shared_ptr<asio::steady_timer> wake;  // waited on by the filling coroutine; io thread only

 private:
  size_t held() const { return data_.size() - head_; }

  // Ends the filling coroutine's wait once it may go on. Called with mu_ held.
  void wakeFiller() {
    if (!waiting_ || kPipeBytes - held() < kPieceBytes) return;
    waiting_ = false;
    asio::post(ioc_, [timer = wake] { timer->cancel(); });
  }

  asio::io_context& ioc_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable ready_;
  std::string data_;
  size_t head_ = 0;  // bytes of data_ already read
  bool ended_ = false;
  bool wanted_ = false;   // the handler asked for the body
  bool waiting_ = false;  // the filling coroutine waits on `wake`
  std::string failure_;
};

// A body of declared length read by the handler's worker straight from the socket into the
// handler's buffer: no byte of it passes through the io thread or a buffer between the two,
// and large bodies never hold the io thread from small requests. The io thread leaves the
// socket alone until the handler is done. Bytes of the body that came with the header are
// given first. A client that waits for "100 Continue" gets it at the first read, so that a
// refusal or a wait for an upload slot comes before the body. Each read must make progress
// within kBodyTimeout.
class SocketBody final : public CoreBody {
 public:
  SocketBody(int socket, std::string head, uint64_t length, bool expect_continue)
      : socket_(socket),
        head_(std::move(head)),
        left_(length),
        expect_continue_(expect_continue && head_.empty()),
        done_(length == 0) {}

  size_t read(char* buf, size_t cap) override {
    check();
    if (left_ == 0 || cap == 0) return 0;
    if (expect_continue_) {
      expect_continue_ = false;
      sendContinue();
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(cap, left_));
    if (head_at_ < head_.size()) {
      size_t n = std::min(want, head_.size() - head_at_);
      std::memcpy(buf, head_.data() + head_at_, n);
      head_at_ += n;
      return took(n);
    }
    auto deadline = std::chrono::steady_clock::now() + kBodyTimeout;
    for (;;) {
      ssize_t n = ::recv(socket_, buf, want, MSG_DONTWAIT);
      if (n > 0) return took(static_cast<size_t>(n));
      if (n == 0) failAndThrow("the body could not be read: the client went away");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        failAndThrow(std::string("the body could not be read: ") + std::strerror(errno));
      if (!await(POLLIN, deadline))
        failAndThrow(fmt::format("the client sent nothing for {} seconds", kBodyTimeout.count()));
    }
  }

  bool broken() const override {
    {
      std::lock_guard lock(mu_);
      if (!failure_.empty()) return true;
    }
    if (left_ == 0) return false;
    // Asked while the handler waits before reading: a failed socket, or one the client stopped
    // sending on before the rest of the body was there, shows now.
    pollfd p{socket_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    int queued = 0;
    if (::ioctl(socket_, FIONREAD, &queued) != 0) return true;
    return (head_.size() - head_at_) + static_cast<uint64_t>(std::max(queued, 0)) < left_;
  }

  void fail(std::string why) override {
    std::lock_guard lock(mu_);
    if (failure_.empty() && !done_) failure_ = std::move(why);
  }

  bool complete() const override {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  // How often a blocked read looks whether the body was failed from outside.
  static constexpr auto kFailCheck = 200ms;

  size_t took(size_t n) {
    left_ -= n;
    if (left_ == 0) {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    return n;
  }

  void check() const {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) throw std::runtime_error(failure_);
  }

  [[noreturn]] void failAndThrow(std::string why) {
    fail(std::move(why));
    check();
    throw std::logic_error("a failed body did not throw");
  }

  // Waits until the socket is ready for `events`; false once the deadline passed. Throws when
  // the body was failed meanwhile.
  bool await(short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      check();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket_, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kFailCheck).count()));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) failAndThrow(std::string("the body could not be read: ") + std::strerror(errno));
    }
  }

  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto deadline = std::chrono::steady_clock::now() + kHeaderTimeout;
    for (size_t sent = 0; sent < kContinue.size();) {
      ssize_t n = ::send(socket_, kContinue.data() + sent, kContinue.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!await(POLLOUT, deadline)) failAndThrow("the connection failed: timed out");
      } else {
        failAndThrow(std::string("the connection failed: ") + std::strerror(errno));
      }
    }
  }

  const int socket_;
  // Touched by the handler's worker only.
  const std::string head_;  // bytes of the body read with the header
  size_t head_at_ = 0;
  uint64_t left_;
  bool expect_continue_;
  mutable std::mutex mu_;  // guards the two below
  std::string failure_;
  bool done_;
};

// Sends a file body from its files to the socket in the kernel (sendfile), on a bulk worker,
// at most kSendTurn bytes a turn. One turn at a time; the caller waits for the socket to take
// more between two turns.
class FileSender {
 public:
  enum class Turn { kMore, kWait, kDone, kFailed };

  FileSender(const FileBody& body, int socket)
      : paths_(body.paths), left_(body.length), offset_(body.offset), socket_(socket) {}
  ~FileSender() { closeFile(); }
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  // kWait: the socket takes nothing now. kFailed: a file could not be opened or read, or it
  // ended before the announced length, or the socket failed.
  Turn send() {
    for (size_t turn = 0; left_ > 0;) {
      if (turn >= kSendTurn) return Turn::kMore;
      if (fd_ < 0) {
        if (index_ == paths_.size()) return fail();
        fd_ = ::open(paths_[index_].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return fail();
        if (offset_ > 0 && ::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) return fail();
        offset_ = 0;
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(left_, kSendTurn - turn));
      ssize_t n = ::sendfile(socket_, fd_, nullptr, want);
      if (n > 0) {
        left_ -= static_cast<uint64_t>(n);
        turn += static_cast<size_t>(n);
      } else if (n == 0) {
        closeFile();
        ++index_;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Turn::kWait;
      } else if (errno != EINTR) {
        return fail();
      }
    }
    return Turn::kDone;
  }

 private:
  Turn fail() {
    closeFile();
    return Turn::kFailed;
  }
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::vector<std::string> paths_;
  uint64_t left_;    // bytes still to send
  uint64_t offset_;  // where the body starts in the first file
  int socket_;
  size_t index_ = 0;
  int fd_ = -1;
};

class Core {
 public:
  Core(App& app)
      : app_(app), pool_(4), body_pool_(kBodyWorkers), bulk_pool_(kBulkWorkers), acceptor_(ioc_),
        signals_(ioc_, SIGINT, SIGTERM), tick_timer_(ioc_) {}

  size_t openConnections() const { return conns_.size(); }

  void run(const std::string& address, const std::function<void(const std::string&)>& listening) {
    tcp::endpoint endpoint = resolve(address);
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor_.native_non_blocking(true, ec);  // shedWaiting takes connections until none waits
    if (ec) throw std::runtime_error("listen tcp " + address + ": " + ec.message());
    auto bound = acceptor_.local_endpoint();
    std::string bound_text = bound.address().to_string() + ":" + std::to_string(bound.port());

    signals_.async_wait([this](beast::error_code ec, int) {
      if (!ec) beginShutdown();
    });
    asio::co_spawn(ioc_, accept(), logFailure("accept"));
    asio::co_spawn(ioc_, tick(), logFailure("tick"));
    listening(bound_text);
    runPromptly();
    ioc_.run();
    // A handler still waiting for the body of a connection that shutdown cut off would hold
    // its worker for good.
    for (auto& weak : bodies_)
      if (auto body = weak.lock()) body->fail("the server is stopping");
    pool_.stop();
    body_pool_.stop();
    bulk_pool_.stop();
    pool_.join();
    body_pool_.join();
    bulk_pool_.join();
  }

 private:
  // A long-poll waiting on its connection: what its answer and its log line need, and no more
  // (thousands of these may wait at once).
  struct Parked {
    std::string method;
    std::string path;
    double started = 0;
    std::shared_ptr<Suspend> suspend;
    unsigned version = 11;
    bool keep = false;  // the client asked to keep the connection

    // The request as the answer's middleware and log line see it.
    Request request() const {
      Request r;
      r.method = method;
      r.path = path;
      r.started = started;
      return r;
    }
  };

  struct Conn {
    tcp::socket* socket = nullptr;  // valid while idle
    bool idle = true;
  };

  static std::function<void(std::exception_ptr)> logFailure(const char* what) {
    return [what](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Log("{}: {}", what, ex.what());
      }
    };
  }

  static tcp::endpoint resolve(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("listen tcp " + address + ": missing port in address");
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "0.0.0.0";
    asio::io_context tmp;
    tcp::resolver resolver(tmp);
    beast::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) throw std::runtime_error("listen tcp " + address + ": " + ec.message());
    return results.begin()->endpoint();
  }

  // Runs the job on the worker pool and resumes the caller on the io thread with its result
  // (or its exception). Callers build the job as a named local first: g++ 12 may destroy a
  // lambda temporary inside a co_await expression twice.
  // `background`, when given, names the pool's threads, which then run at a lower priority.
  template <class R>
  auto offload(std::function<R()>& job) {
    return offload(job, pool_, nullptr);
  }

  template <class R>
  auto offload(std::function<R()>& job, asio::thread_pool& pool, const char* background) {
    return asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, R)>(
        [this, &pool, background](auto handler, std::function<R()>* fn) {
          asio::post(pool, [this, fn, background, handler = std::move(handler)]() mutable {
            if (background) runInBackground(background);
            else runPromptly();
            std::exception_ptr failure;
            R result{};
            try {
              result = (*fn)();
            } catch (...) {
              failure = std::current_exception();
            }
            auto executor = asio::get_associated_executor(handler, ioc_.get_executor());
            asio::post(executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
              std::move(handler)(failure, std::move(result));
            });
          });
        },
        use_awaitable, &job);
  }


  void beginShutdown() {
    if (stopping_) return;
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    tick_timer_.cancel();
    for (auto* conn : conns_)
      if (conn->idle) conn->socket->close(ec);
    auto grace = std::make_shared<asio::steady_timer>(ioc_, kShutdownGrace);
    grace->async_wait([this, grace](beast::error_code) { ioc_.stop(); });
    maybeStop();
  }

  void maybeStop() {
    if (stopping_ && conns_.empty()) ioc_.stop();
  }

  // Counts a connection as open while it lives.
  class Registration {
   public:
    Registration(Core& core, Conn& conn) : core_(core), conn_(conn) { core_.conns_.insert(&conn_); }
    ~Registration() {
      core_.conns_.erase(&conn_);
      core_.maybeStop();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Core& core_;
    Conn& conn_;
  };

  awaitable<void> accept() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (stopping_) break;
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory)
          co_await shedWaiting();
        continue;
      }
      // Spawned without a completion handler (it would be kept with every connection):
      // serveConnection logs its own failures.
      asio::co_spawn(ioc_, serveConnection(std::move(socket)), asio::detached);
    }
  }

  // Out of descriptors (or kernel memory), the listener would report the same waiting
  // connections again at once, for as long as none closes. The reserve descriptor is given
  // up for a moment to take each waiting connection and close it, so the excess is turned
  // away with a clean close rather than left hanging; a short pause keeps a flood of new ones
  // from spinning the thread.
  awaitable<void> shedWaiting() {
    if (spare_fd_ >= 0) ::close(spare_fd_);
    int fd;
    while ((fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
      ::close(fd);
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    asio::steady_timer pause(ioc_, kShedPause);
    beast::error_code ec;
    co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
  }

  awaitable<void> tick() {
    auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(app_.TickSeconds()));
    while (!stopping_) {
      tick_timer_.expires_after(period);
      beast::error_code ec;
      co_await tick_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopping_) break;
      std::function<int()> job = [this] {
        app_.Tick();
        return 0;
      };
      co_await offload(job);
    }
  }

  // Waits for the signal, the timer or the socket, whichever comes first: `beginWait` arms
  // the wait, the caller awaits the state's timer, then `endWait` tells what ended it. Not a
  // coroutine of its own, so that a waiting connection keeps no frame for it.
  // `expose`, when given, receives the wait's timer so that others can end the wait early.
  std::shared_ptr<TimedWait> beginWait(tcp::socket& socket, server::Signal& signal,
                                       std::chrono::steady_clock::duration limit, bool watch,
                                       std::weak_ptr<asio::steady_timer>* expose = nullptr) {
    auto state = std::make_shared<TimedWait>(ioc_, limit);
    std::shared_ptr<asio::steady_timer> timer(state, &state->own);
    if (expose) *expose = timer;
    std::weak_ptr<asio::steady_timer> weak = timer;
    signal.onFire([this, weak] { wakeLater(weak); });
    if (watch) watchSocket(socket, state);
    return state;
  }

  static Woke endWait(tcp::socket& socket, WaitState& state, server::Signal& signal, bool watch) {
    state.done = true;
    signal.disarm();
    if (watch) {
      beast::error_code ignored;
      socket.cancel(ignored);
    }
    if (state.gone) return Woke::kGone;
    if (signal.fired()) return Woke::kSignal;
    if (state.data) return Woke::kData;
    return Woke::kTimer;
  }

  // Ends the wait of the timer on the io thread. One commit wakes thousands of waits at once:
  // they go over in one batch rather than one hand-over each.
  void wakeLater(std::weak_ptr<asio::steady_timer> timer) {
    bool post = false;
    {
      std::lock_guard lock(wakes_mu_);
      wakes_.push_back(std::move(timer));
      post = !wake_posted_;
      wake_posted_ = true;
    }
    if (post) asio::post(ioc_, [this] { wakeNow(); });
  }

  // Ends up to kWakeSlice waits, then queues itself behind the handlers that ended waits
  // resume in, so that a large batch never holds the thread for long.
  void wakeNow() {
    if (waking_next_ == waking_.size()) {
      waking_.clear();
      waking_next_ = 0;
      std::lock_guard lock(wakes_mu_);
      waking_.swap(wakes_);
    }
    size_t end = std::min(waking_.size(), waking_next_ + kWakeSlice);
    for (; waking_next_ < end; ++waking_next_)
      if (auto timer = waking_[waking_next_].lock()) timer->cancel();
    // One of these runs at a time, however many commits come meanwhile.
    if (waking_next_ == waking_.size()) {
      std::lock_guard lock(wakes_mu_);
      wake_posted_ = !wakes_.empty();
      if (!wake_posted_) return;
    }
    asio::post(ioc_, [this] { wakeNow(); });
  }

  // Writes the access line of a request answered on the io thread on a worker. The lines
  // gather until the io thread has run what it had queued, then go over in one batch.
  void finishLater(Request&& request, int status) {
    // The line needs only these; the rest of the request is freed here, on the thread that
    // made it, which keeps its memory in this thread's cache.
    Request line;
    line.method = std::move(request.method);
    line.path = std::move(request.path);
    line.started = request.started;
    finished_.push_back({std::move(line), status, Now()});
    if (finished_.size() > 1) return;
    asio::post(ioc_, [this] {
      asio::post(pool_, [this, batch = std::move(finished_)] {
        LogBatch lines;
        for (const auto& done : batch) app_.Finished(done.request, done.status, done.answered);
      });
      finished_.clear();
    });
  }

  // Logs the request once its final answer is known (a stream logs at its upgrade).
  Response finish(const Request& request, Response response) {
    if (!response.suspend && !response.stream) app_.Finished(request, response.status, Now());
    return response;
  }

  // Answers a woken request on the io thread when its continuation can do so without
  // blocking, which spares two thread hops; its access line is still written on a worker.
  bool resumeHere(const Parked& parked, Suspend& suspend, bool gone, Response& out) {
    if (!suspend.tryResume) return false;
    Request request = parked.request();
    bool declined = false;
    Response answer = app_.Resume(request, [&] {
      auto quick = suspend.tryResume(gone);
      if (!quick) {
        declined = true;
        return Response{};
      }
      return std::move(*quick);
    });
    if (declined) return false;
    if (!answer.suspend && !answer.stream) finishLater(std::move(request), answer.status);
    out = std::move(answer);
    return true;
  }

  // The host part of the peer's address (an IPv4 address mapped into IPv6 as IPv4); empty
  // when the socket has none.
  static std::string peerOf(tcp::socket& socket) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return "";
    auto addr = remote.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr.to_string();
  }

  // Fills everything but the body from the request's header; false for a malformed target.
  static bool buildRequest(const bhttp::request_header<>& raw, const std::string& peer, Request& out) {
    out.method = std::string(raw.method_string());
    out.target = std::string(raw.target());
    out.started = Now();
    out.peer = peer;
    for (const auto& field : raw) out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    return decodeTarget(out.target, out);
  }

  // A header as it may go to the wire: CR, LF and NUL would end it early or smuggle in
  // another (a decoded %0D%0A in a redirect target), so they are dropped.
  static std::string headerSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendHeaderSafe(out, text);
    return out;
  }

  static void appendHeaderSafe(std::string& out, std::string_view text) {
    for (char c : text)
      if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }

  template <class Fields>
  static void copyHeaders(const Response& r, Fields& fields) {
    for (const auto& h : r.headers) {
      std::string name = headerSafe(h.name);
      if (!name.empty()) fields.insert(name, headerSafe(h.value));
    }
  }

  // Content-Length, Transfer-Encoding and Connection frame the answer on the wire, which is
  // the core's part: a handler's are left out.
  static bool framing(std::string_view name) {
    return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding") ||
           equalsIgnoreCase(name, "Connection");
  }

  // A plain answer's bytes as they go to the wire: the status line, the headers in their order,
  // Content-Length (none for a status that takes no body, unless `head`), Connection when
  // `keep` differs from the version's default, then the body unless `head`. Written directly
  // rather than through the library's field table and serializer, which cost more than the
  // rest of a small answer. False for a body given with a status that takes none (1xx, 204,
  // 304); the connection is then closed instead.
  static bool wire(const Response& r, unsigned version, bool head, bool keep, std::string& out) {
    const bool bodiless = r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (bodiless && !r.body.empty() && !head) return false;
    size_t size = 64 + (head ? 0 : r.body.size());
    for (const auto& h : r.headers) size += h.name.size() + h.value.size() + 4;
    out.clear();
    out.reserve(size);
    char digits[24];
    auto number = [&](uint64_t n) {
      auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
      out.append(digits, end);
    };
    out += "HTTP/";
    number(version / 10);
    out += '.';
    number(version % 10);
    out += ' ';
    number(static_cast<unsigned>(r.status));
    out += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& h : r.headers) {
      if (framing(h.name)) continue;
      size_t mark = out.size();
      appendHeaderSafe(out, h.name);
      if (out.size() == mark) continue;
      out += ": ";
      appendHeaderSafe(out, h.value);
      out += "\r\n";
    }
    if (head || !bodiless) {
      out += "Content-Length: ";
      number(r.body.size());
      out += "\r\n";
    }
    if (version >= 11 && !keep) out += "Connection: close\r\n";
    if (version < 11 && keep) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!head) out += r.body;
    return true;
  }

  awaitable<void> plainError(beast::tcp_stream& stream, unsigned version, int status, std::string body,
                             std::string type = "text/plain; charset=utf-8") {
    Response r = Text(status, std::move(body), std::move(type));
    app_.Decorate(r);
    std::string bytes;
    wire(r, version, false, false, bytes);
    beast::error_code ec;
    co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
  }

  // What a burst of requests left of its connection.
  enum class Left { kIdle, kParked, kGone };

  // Serves a connection. Between requests it holds only the socket and a small frame: the
  // parser, the buffers and the stream's timers exist while a request is read and answered,
  // and a waiting long-poll keeps only what its answer needs. This is what lets thousands of
  // idle or waiting connections cost little.
  awaitable<void> serveConnection(tcp::socket socket) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    Conn conn{&socket, true};
    Registration registration(*this, conn);
    const std::string peer = peerOf(socket);  // once: it cannot change while the connection lasts
    std::string pending;  // bytes of the next request read already (while waiting for it or a long-poll)
    std::unique_ptr<Parked> parked;
    bool first = true;
    try {
      while (!stopping_) {
        if (pending.empty()) {
          // Waiting for the next request: 10 s on a new connection, 120 s on a kept-alive one.
          conn.idle = true;
          bool ready = co_await readFirst(socket, first ? kHeaderTimeout : kIdleTimeout, pending);
          conn.idle = false;
          if (!ready || stopping_) break;
        }
        first = false;
        Left left = co_await serveBurst(socket, peer, pending, parked);
        if (left == Left::kGone) co_return;
        if (left == Left::kParked) {
          bool keep = co_await park(socket, *parked, pending);
          parked.reset();
          if (!keep) co_return;
        }
      }
    } catch (const std::exception& e) {
      Log("connection: {}", e.what());
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  // Waits for the next request and appends its first bytes to `pending`; false when `limit`
  // passed first, the peer closed the connection or it failed, or the socket was closed under
  // the wait. The bytes are read rather than only awaited, since a wait for readiness costs
  // the reactor a system call each time and a read does not; the buffer is small, as every
  // idle connection holds it.
  awaitable<bool> readFirst(tcp::socket& socket, std::chrono::steady_clock::duration limit, std::string& pending) {
    asio::steady_timer timer(ioc_, limit);
    bool late = false;
    timer.async_wait([&socket, &late](beast::error_code ec) {
      if (ec) return;
      late = true;
      beast::error_code ignored;
      socket.cancel(ignored);
    });
    std::array<char, kFirstRead> first;
    beast::error_code ec;
    size_t n = co_await socket.async_read_some(asio::buffer(first), asio::redirect_error(use_awaitable, ec));
    // A handler that was not cancelled ran or is about to, and refers to this frame: let it
    // run before the frame goes.
    if (timer.cancel() == 0 && !late) co_await asio::post(ioc_, use_awaitable);
    pending.append(first.data(), n);
    co_return !ec && !late && n > 0;
  }

  // Reads and answers requests while their bytes are at hand. kIdle gives the socket back,
  // kept alive, once every byte read has been answered; kParked gives it back with a
  // long-poll to wait on (`parked`) and the bytes read beyond its request (`pending`);
  // kGone means it was closed or became a WebSocket stream.
  awaitable<Left> serveBurst(tcp::socket& socket, const std::string& peer, std::string& pending,
                             std::unique_ptr<Parked>& parked) {
    beast::tcp_stream stream(std::move(socket));
    beast::error_code ec;
    beast::flat_buffer buffer;
    if (!pending.empty()) {
      buffer.commit(asio::buffer_copy(buffer.prepare(pending.size()), asio::buffer(pending)));
      std::string().swap(pending);
    }
    bool linger = false;  // the client may still be sending a refused body
    bool more = true;     // at least one request to read
    while (more && !stopping_) {
      // The header first: the route it names decides how much body may follow.
      bhttp::request_parser<bhttp::empty_body> head;
      head.header_limit(kHeaderLimit);
      head.body_limit(boost::none);
      stream.expires_after(kHeaderTimeout);
      co_await bhttp::async_read_header(stream, buffer, head, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == bhttp::error::header_limit) co_await plainError(stream, 11, 431, "431 Request Header Fields Too Large");
        else if (ec != beast::error::timeout && ec != bhttp::error::end_of_stream)
          co_await plainError(stream, 11, 400, "400 Bad Request");
        break;
      }
      // A body whose coding does not end in chunked has no end a reader can agree on: read as
      // no body, it would leave its bytes to be taken for the next request.
      if (head.get().count(bhttp::field::transfer_encoding) > 0 && !head.chunked()) {
        co_await plainError(stream, head.get().version(), 400, "400 Bad Request");
        break;
      }
      Request request;
      if (!buildRequest(head.get(), peer, request)) {
        co_await plainError(stream, head.get().version(), 400, "400 Bad Request");
        break;
      }
      const Plan plan = app_.Route(request);
      if (plan.streams_body) {
        bool keep = co_await serveStreamed(stream, buffer, head, request, plan.body_limit, linger);
        if (!keep) break;
        more = buffer.size() > 0;
        continue;
      }
      bhttp::request_parser<bhttp::string_body> parser(std::move(head));
      ec = co_await readBody(stream, buffer, parser, plan.body_limit);
      // Reading the request is over: its time limits must not cut a long answer or a wait.
      stream.expires_never();
      // A body over the limit is answered by its route, unread; the connection then closes,
      // since the rest of that body would stand where the next request should begin.
      request.body_over_limit = ec == bhttp::error::body_limit;
      if (ec && !request.body_over_limit) {
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
            ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream)
          co_await plainError(stream, parser.get().version(), 400, "400 Bad Request");
        break;
      }
      auto raw = parser.release();
      request.body = std::move(raw.body());
      unsigned version = raw.version();
      bool client_keep = raw.keep_alive() && !request.body_over_limit;
      linger = request.body_over_limit;
      Response response;
      Sent sent;
      std::optional<Response> quick;
      if (plan.quick || request.body_over_limit) quick = app_.ServeQuick(request);
      if (quick && !quick->suspend && !quick->stream && !quick->files) {
        // Answered on the io thread: sent at once, as far as the socket takes it.
        sent.keep = client_keep && !stopping_;
        app_.Finished(request, quick->status, Now());
        sendNow(stream.socket().native_handle(), *quick, version, request.method == "HEAD", sent);
      } else if (quick) {
        response = finish(request, std::move(*quick));
      } else if (plan.bulk) {
        std::function<Response()> serve = [this, &request] { return finish(request, app_.Serve(request)); };
        response = co_await offload(serve, bulk_pool_, "kiv-bulk");
      } else {
        // The access line is written on the worker, so the io thread does no logging; so is a
        // plain answer, so that it reaches the client without waiting for the io thread.
        sent.keep = client_keep && !stopping_;
        std::function<Response()> serve = [this, &request, &sent, version, socket = stream.socket().native_handle()] {
          Response r = finish(request, app_.Serve(request));
          if (r.suspend || r.stream || r.files) return r;
          sendNow(socket, r, version, request.method == "HEAD", sent);
          return Response{};
        };
        response = co_await offload(serve);
      }
      if (sent.tried) {
        beast::error_code ignored;
        if (!sent.failed && !sent.rest.empty())
          co_await asio::async_write(stream, asio::buffer(sent.rest), asio::redirect_error(use_awaitable, ignored));
        if (sent.failed || ignored || !sent.keep) break;
        more = buffer.size() > 0;
        continue;
      }
      if (response.suspend) {
        // The wait keeps only what the answer and the log line need; this frame, with its
        // parser and buffers, ends.
        parked = std::make_unique<Parked>();
        parked->method = std::move(request.method);
        parked->path = std::move(request.path);
        parked->started = request.started;
        parked->suspend = std::move(response.suspend);
        parked->version = version;
        parked->keep = client_keep;
        pending = beast::buffers_to_string(buffer.data());
        socket = stream.release_socket();
        co_return Left::kParked;
      }
      if (response.stream && response.event_stream) {
        co_await serveEventStream(stream, request, response, version);
        co_return Left::kGone;
      }
      if (response.stream) {
        co_await serveStream(stream, raw, request, response);
        co_return Left::kGone;
      }
      if (!co_await answer(stream, std::move(response), version, request.method == "HEAD", client_keep)) break;
      more = buffer.size() > 0;
    }
    if (!more && !stopping_) {
      socket = stream.release_socket();
      co_return Left::kIdle;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (linger && !ec) co_await drain(stream);
    stream.socket().close(ec);
    co_return Left::kGone;
  }

  // A plain answer sent by the thread that made it (see sendNow).
  struct Sent {
    bool keep = false;   // the answer keeps the connection open (decided on the io thread)
    bool tried = false;  // the answer was taken over
    bool failed = false;  // the connection failed; it is to be closed
    std::string rest;     // what the socket did not take at once, for the io thread to send
  };

  // Sends the answer straight from the thread that made it (a worker, or the io thread for a
  // quick answer), as much of it as the socket takes without waiting; the io thread sends the
  // rest. The io thread leaves the socket alone while a worker runs.
  static void sendNow(int socket, const Response& r, unsigned version, bool head, Sent& sent) {
    std::string bytes;
    sent.tried = true;
    if (!wire(r, version, head, sent.keep, bytes)) {
      sent.failed = true;
      return;
    }
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        sent.failed = true;
        return;
      }
    }
    bytes.erase(0, done);
    sent.rest = std::move(bytes);
  }

  // Sends a plain answer; true when the connection stays open for another request.
  awaitable<bool> answer(beast::tcp_stream& stream, Response response, unsigned version, bool head, bool client_keep) {
    bool keep = client_keep && !stopping_;
    beast::error_code ec;
    if (response.files) co_return co_await sendFiles(stream, std::move(response), version, head, keep);
    std::string bytes;
    if (!wire(response, version, head, keep, bytes)) co_return false;
    co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
    co_return !ec && keep;
  }

  // The header, then the files sent by the kernel from the page cache to the socket, turn by
  // turn on a bulk worker: no block of the files passes through memory here. A body cut
  // short closes the connection.
  awaitable<bool> sendFiles(beast::tcp_stream& stream, Response response, unsigned version, bool head, bool keep) {
    std::shared_ptr<FileBody> files = std::move(response.files);
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(response.status), version};
    copyHeaders(response, res);
    res.content_length(files->length);
    res.keep_alive(keep);
    bhttp::response_serializer<bhttp::empty_body> serializer(res);
    beast::error_code ec;
    co_await bhttp::async_write_header(stream, serializer, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    if (head || files->length == 0) co_return keep;
    tcp::socket& socket = stream.socket();
    // A worker's send must never block on a slow client.
    socket.non_blocking(true, ec);
    if (ec) co_return false;
    auto sender = std::make_shared<FileSender>(*files, socket.native_handle());
    std::function<FileSender::Turn()> job = [sender] { return sender->send(); };
    while (true) {
      FileSender::Turn turn = co_await offload(job, bulk_pool_, "kiv-bulk");
      if (turn == FileSender::Turn::kDone) co_return keep;
      if (turn == FileSender::Turn::kFailed) co_return false;
      if (turn == FileSender::Turn::kWait) {
        co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return false;
      }
    }
  }

  // A request whose handler pulls its body, on a body worker: a body of declared length is read
  // by that worker from the socket (SocketBody); any other (chunked) body is read into a
  // BodyPipe on the io thread meanwhile. A body left unread (a refusal, a broken upload) closes
  // the connection. True when the connection stays open for another request.
  awaitable<bool> serveStreamed(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                bhttp::request_parser<bhttp::empty_body>& head, Request& request, size_t limit,
                                bool& linger) {
    unsigned version = head.get().version();
    bool client_keep = head.get().keep_alive();
    bool expect = version >= 11 && equalsIgnoreCase(head.get()[bhttp::field::expect], "100-continue");
    auto length = head.content_length();
    beast::error_code ec;
    if (length && *length > limit) {
      // Refused before a byte of the body is read.
      request.body_over_limit = true;
      linger = true;
      stream.expires_never();
      Response response = app_.ServeQuick(request).value_or(Text(413, "413 Request Entity Too Large\n"));
      response = finish(request, std::move(response));
      co_await answer(stream, std::move(response), version, request.method == "HEAD", false);
      co_return false;
    }
    std::erase_if(bodies_, [](const std::weak_ptr<CoreBody>& b) { return b.expired(); });
    std::function<Response()> serve = [this, &request] { return finish(request, app_.Serve(request)); };
    Response response;
    bool whole = false;
    if (length && !head.chunked()) {
      stream.expires_never();
      auto first = static_cast<size_t>(std::min<uint64_t>(buffer.size(), *length));
      std::string with_header(static_cast<const char*>(buffer.data().data()), first);
      buffer.consume(first);
      auto body = std::make_shared<SocketBody>(stream.socket().native_handle(), std::move(with_header), *length, expect);
      bodies_.push_back(body);
      request.body_reader = body;
      try {
        response = co_await offload(serve, body_pool_, "kiv-body");
      } catch (...) {
        response = Text(500, "internal error\n");
      }
      whole = body->complete();
    } else {
      bhttp::request_parser<bhttp::buffer_body> parser(std::move(head));
      parser.body_limit(boost::none);
      auto pipe = std::make_shared<BodyPipe>(ioc_);
      bodies_.push_back(pipe);
      request.body_reader = pipe;
      // The reading coroutine refers to the stream, the buffer and the parser of this frame:
      // it is always awaited (through `pumped`) before they go.
      auto pumped = std::make_shared<asio::steady_timer>(ioc_, asio::steady_timer::time_point::max());
      auto pumping = std::make_shared<bool>(true);
      if (parser.is_done()) {
        pipe->end();
        *pumping = false;
      } else {
        asio::co_spawn(ioc_, pump(stream, buffer, parser, pipe, limit, expect), [pumped, pumping](std::exception_ptr) {
          *pumping = false;
          pumped->cancel();
        });
      }
      try {
        response = co_await offload(serve, body_pool_, "kiv-body");
      } catch (...) {
        response = Text(500, "internal error\n");
      }
      if (*pumping) {
        // The handler is done without the whole body: stop reading it.
        pipe->fail("the handler ended");
        pipe->wake->cancel();
        beast::get_lowest_layer(stream).cancel();
        co_await pumped->async_wait(asio::redirect_error(use_awaitable, ec));
      }
      whole = pipe->complete();
    }
    stream.expires_never();
    request.body_reader.reset();
    linger = !whole;
    co_return co_await answer(stream, std::move(response), version, request.method == "HEAD", client_keep && whole);
  }

  // Fills the pipe with the body, at most `limit` bytes of it. A client that waits for
  // "100 Continue" gets it once the handler asks for the body, not before (a refusal or a
  // wait for an upload slot comes first); meanwhile its socket is watched, so that a client
  // that leaves fails the pipe. Each read must make progress within kBodyTimeout; a body
  // found longer than the limit fails the pipe at the limit.
  awaitable<void> pump(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                       bhttp::request_parser<bhttp::buffer_body>& parser, std::shared_ptr<BodyPipe> pipe, size_t limit,
                       bool expect) {
    beast::error_code ec;
    // Bytes of the body that came with the header mean the client sends without waiting.
    bool sending = !expect || buffer.size() > 0;
    bool started = false;
    std::vector<char> piece;
    size_t total = 0;
    while (!parser.is_done()) {
      if (pipe->broken()) co_return;
      if (!pipe->claimRoom(!sending)) {
        pipe->wake->expires_at(asio::steady_timer::time_point::max());
        std::shared_ptr<WaitState> watch;
        if (!sending) {
          watch = std::make_shared<WaitState>(*pipe->wake);
          watch->owner = pipe->wake;
          watchSocket(stream.socket(), watch);
        }
        co_await pipe->wake->async_wait(asio::redirect_error(use_awaitable, ec));
        if (watch) {
          watch->done = true;
          beast::error_code ignored;
          stream.socket().cancel(ignored);
          if (watch->gone) {
            pipe->fail("the client went away");
            co_return;
          }
          sending = watch->data;
        }
        continue;
      }
      if (!started) {
        started = true;
        if (!sending) {
          sending = true;
          bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, parser.get().version()};
          stream.expires_after(kHeaderTimeout);
          co_await bhttp::async_write(stream, go_on, asio::redirect_error(use_awaitable, ec));
          if (ec) {
            pipe->fail("the connection failed: " + ec.message());
            co_return;
          }
        }
        piece.resize(kPieceBytes);
        // Each socket read fills at most the buffer's free capacity: without room, a large
        // body would arrive in reads of a few hundred bytes.
        buffer.reserve(buffer.size() + kPieceBytes);
      }
      size_t want = std::min(piece.size(), limit - total + 1);
      parser.get().body().data = piece.data();
      parser.get().body().size = want;
      stream.expires_after(kBodyTimeout);
      co_await bhttp::async_read_some(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = want - parser.get().body().size;
      if (total + got > limit) {
        pipe->push(piece.data(), limit - total);
        pipe->fail(fmt::format("the body is longer than {} bytes", limit));
        co_return;
      }
      total += got;
      if (got > 0) pipe->push(piece.data(), got);
      if (ec == beast::error::timeout) {
        pipe->fail(fmt::format("the client sent nothing for {} seconds", kBodyTimeout.count()));
        co_return;
      }
      if (ec) {
        pipe->fail("the body could not be read: " + ec.message());
        co_return;
      }
    }
    pipe->end();
  }

  // Reads the body, at most `limit` bytes of it, within kBodyTimeout. A body declared or found
  // to be longer gives bhttp::error::body_limit and is left unread.
  awaitable<beast::error_code> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        bhttp::request_parser<bhttp::string_body>& parser, size_t limit) {
    beast::error_code ec;
    if (parser.is_done()) co_return ec;
    if (auto length = parser.content_length(); length && *length > limit) co_return bhttp::error::body_limit;
    parser.body_limit(limit);
    const auto& head = parser.get();
    if (head.version() >= 11 && equalsIgnoreCase(head[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, head.version()};
      stream.expires_after(kHeaderTimeout);
      co_await bhttp::async_write(stream, go_on, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return ec;
    }
    stream.expires_after(kBodyTimeout);
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    co_return ec;
  }

  // Closing a socket with unread bytes resets the connection, which can destroy the answer
  // before the client reads it; so the rest of a refused body is read and dropped, briefly.
  static awaitable<void> drain(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.expires_after(kLingerTimeout);
    std::array<char, 4096> sink;
    for (size_t dropped = 0; dropped < kLingerBytes;) {
      dropped += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
  }

  // A waiting long-poll: waits for the signal, the deadline or the client going away, then
  // answers. True when the connection stays open for another request.
  awaitable<bool> park(tcp::socket& socket, Parked& parked, std::string& pending) {
    // Bytes of a pipelined next request make the socket readable for good; once seen, the
    // wait stops watching it rather than waking again at once.
    bool watch = pending.empty();
    std::shared_ptr<Suspend> suspend = std::move(parked.suspend);
    Response response;
    while (suspend) {
      double left = std::max(0.0, suspend->deadline - Now());
      auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(left));
      auto wait = beginWait(socket, *suspend->signal, limit, watch);
      beast::error_code ec;
      co_await wait->own.async_wait(asio::redirect_error(use_awaitable, ec));
      Woke woke = endWait(socket, *wait, *suspend->signal, watch);
      wait.reset();
      if (woke == Woke::kData) watch = false;
      bool gone = woke == Woke::kGone;
      if (!resumeHere(parked, *suspend, gone, response)) {
        std::function<Response()> resume = [this, &parked, suspend, gone] {
          Request request = parked.request();
          return finish(request, app_.Resume(request, [&] { return suspend->resume(gone); }));
        };
        response = co_await offload(resume);
      }
      if (gone) {
        beast::error_code ec;
        socket.close(ec);
        co_return false;
      }
      suspend = std::move(response.suspend);
    }
    co_return co_await answerParked(socket, response, parked.version, parked.method == "HEAD", parked.keep);
  }

  // The answer of a long-poll that waited, in a frame of its own: the waiting frame above
  // then holds no answer bytes while it waits. True when the connection stays open.
  // One commit answers thousands of these in a row, and nearly every answer fits the socket's
  // buffer: it is written at once, in one piece, and only a remainder waits for the socket.
  // Each answer is then done before the next begins, rather than thousands of them holding
  // their buffers until their writes complete.
  awaitable<bool> answerParked(tcp::socket& socket, Response& response, unsigned version, bool head, bool client_keep) {
    Sent sent;
    sent.keep = client_keep && !stopping_;
    sendNow(socket.native_handle(), response, version, head, sent);
    std::string().swap(response.body);  // sent, or held by the rest
    beast::error_code ec;
    if (!sent.failed && !sent.rest.empty())
      co_await asio::async_write(socket, asio::buffer(sent.rest), asio::redirect_error(use_awaitable, ec));
    if (!sent.failed && !ec && sent.keep) co_return true;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
    co_return false;
  }

  static std::string hostOf(std::string_view origin) {
    auto scheme = origin.find("://");
    if (scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
    return std::string(origin.substr(0, origin.find('/')));
  }

  // A WebSocket event stream: the server sends; a data message from the client is a policy
  // violation; the client closing ends it. The Stream object's end releases its slot.
  awaitable<void> serveStream(beast::tcp_stream& stream, bhttp::request<bhttp::string_body>& raw, Request& request,
                              Response& response) {
    std::shared_ptr<Stream> events = std::move(response.stream);
    beast::error_code ec;
    std::string origin = request.header("Origin");
    if (!websocket::is_upgrade(raw)) {
      co_await plainError(stream, raw.version(), 426, "426 Upgrade Required: this route speaks WebSocket");
      app_.Finished(request, 426, Now());
      co_return;
    }
    if (!origin.empty() && !equalsIgnoreCase(hostOf(origin), request.header("Host"))) {
      co_await plainError(stream, raw.version(), 403, "403 Forbidden: cross-origin WebSocket request");
      app_.Finished(request, 403, Now());
      co_return;
    }
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    websocket::stream_base::timeout opt{std::chrono::seconds(30), websocket::stream_base::none(), false};
    ws.set_option(opt);
    ws.read_message_max(kClientMessageMax);
    ws.set_option(websocket::stream_base::decorator([headers = response.headers](websocket::response_type& res) {
      for (const auto& h : headers)
        if (!equalsIgnoreCase(h.name, "Content-Type")) res.set(headerSafe(h.name), headerSafe(h.value));
    }));
    co_await ws.async_accept(raw, asio::redirect_error(use_awaitable, ec));
    app_.Finished(request, ec ? 400 : 101, Now());
    if (ec) co_return;
    ws.text(true);
    // The client's side is read all along by its own coroutine, so that control frames (pings,
    // the close) are answered while events are sent; a data message ends the stream.
    auto reader = std::make_shared<ClientReader>();
    reader->finished = std::make_shared<asio::steady_timer>(ioc_, asio::steady_timer::time_point::max());
    asio::co_spawn(ioc_, readClient(ws, reader), logFailure("stream"));
    std::optional<websocket::close_reason> closing;  // the stream ended it, with this reason
    while (!stopping_ && !reader->done) {
      Stream::Step step;
      try {
        std::function<Stream::Step()> next = [events] { return events->next(); };
        step = co_await offload(next);
      } catch (const std::exception& e) {
        Log("internal error: {}", e.what());
        break;
      }
      for (const auto& message : step.messages) {
        ec = co_await sendMessage(ws, message);
        if (ec) break;
      }
      if (ec) break;
      if (step.end) {
        closing = websocket::close_reason(static_cast<websocket::close_code>(step.close_code),
                                          step.close_reason.substr(0, 123));
        break;
      }
      if (step.again || !step.signal) continue;
      if (reader->done) {  // the client finished while the log was read
        events->forget(step.signal);
        break;
      }
      auto& socket = beast::get_lowest_layer(ws).socket();
      auto wait = beginWait(socket, *step.signal, kStreamReread, false, &reader->waiting);
      co_await wait->own.async_wait(asio::redirect_error(use_awaitable, ec));
      ec = {};
      Woke woke = endWait(socket, *wait, *step.signal, false);
      if (woke != Woke::kSignal) events->forget(step.signal);
    }
    if (reader->data) closing = websocket::close_reason(websocket::close_code::policy_error);
    if (closing && (reader->data || !reader->done)) {
      // Wait only briefly for the peer's answer to the close, so the slot frees soon.
      ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(2), websocket::stream_base::none(), false});
      co_await ws.async_close(*closing, asio::redirect_error(use_awaitable, ec));
    }
    beast::get_lowest_layer(ws).socket().close(ec);
    // The reader refers to the stream: let it finish before the stream goes.
    if (!reader->done) co_await reader->finished->async_wait(asio::redirect_error(use_awaitable, ec));
  }

  // Server-sent events (see http::Stream): the answer's header and body, then each step's
  // messages as one piece, and a keep-alive comment after each quiet period while waiting.
  awaitable<void> serveEventStream(beast::tcp_stream& stream, Request& request, Response& response, unsigned version) {
    std::shared_ptr<Stream> events = std::move(response.stream);
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(response.status), version};
    copyHeaders(response, res);
    res.keep_alive(false);
    bool chunked = version >= 11;
    res.chunked(chunked);
    bhttp::response_serializer<bhttp::empty_body> serializer(res);
    beast::error_code ec;
    stream.expires_after(kBodyTimeout);
    co_await bhttp::async_write_header(stream, serializer, asio::redirect_error(use_awaitable, ec));
    stream.expires_never();
    app_.Finished(request, response.status, Now());
    bool open = !ec;
    if (open && !response.body.empty()) open = co_await sendEvents(stream, std::move(response.body), chunked);
    auto& socket = stream.socket();
    while (open && !stopping_) {
      Stream::Step step;
      try {
        std::function<Stream::Step()> next = [events] { return events->next(); };
        step = co_await offload(next);
      } catch (const std::exception& e) {
        Log("internal error: {}", e.what());
        break;
      }
      std::string piece;
      for (const auto& message : step.messages) piece += message;
      if (!piece.empty()) open = co_await sendEvents(stream, std::move(piece), chunked);
      if (step.end) break;
      if (!open || step.again || !step.signal) continue;
      while (true) {
        auto wait = beginWait(socket, *step.signal, std::chrono::seconds(kEventStreamKeepAlive), true);
        co_await wait->own.async_wait(asio::redirect_error(use_awaitable, ec));
        Woke woke = endWait(socket, *wait, *step.signal, true);
        if (woke == Woke::kSignal) break;
        if (woke == Woke::kTimer && !stopping_ && co_await sendEvents(stream, ": keep-alive\n\n", chunked)) continue;
        events->forget(step.signal);
        open = false;
        break;
      }
    }
    if (open && chunked) co_await sendEvents(stream, "", true);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  // Writes a piece of an event stream (as a chunk when `chunked`; empty: the last chunk, which
  // ends the body for the client).
  // False when the client failed to take it within kBodyTimeout or went away.
  static awaitable<bool> sendEvents(beast::tcp_stream& stream, std::string piece, bool chunked) {
    beast::error_code ec;
    stream.expires_after(kBodyTimeout);
    if (!chunked) {
      co_await asio::async_write(stream, asio::buffer(piece), asio::redirect_error(use_awaitable, ec));
    } else if (piece.empty()) {
      co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::redirect_error(use_awaitable, ec));
    } else {
      co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(piece)), asio::redirect_error(use_awaitable, ec));
    }
    stream.expires_never();
    co_return !ec;
  }

  // Sends one message of a stream. A client that takes none of it for kStreamSendTimeout is
  // not reading: its connection is closed, which fails the write and ends the stream with its
  // slot. What a stream holds meanwhile is bounded already: one step's messages at most.
  awaitable<beast::error_code> sendMessage(websocket::stream<beast::tcp_stream>& ws, const std::string& message) {
    struct Deadline {
      Deadline(asio::io_context& ioc, tcp::socket& s) : timer(ioc, kStreamSendTimeout), socket(&s) {}
      asio::steady_timer timer;
      tcp::socket* socket;  // null once the write ended
    };
    auto deadline = std::make_shared<Deadline>(ioc_, beast::get_lowest_layer(ws).socket());
    deadline->timer.async_wait([deadline](beast::error_code ec) {
      if (ec || !deadline->socket) return;
      beast::error_code ignored;
      deadline->socket->close(ignored);
    });
    beast::error_code ec;
    co_await ws.async_write(asio::buffer(message), asio::redirect_error(use_awaitable, ec));
    deadline->socket = nullptr;
    deadline->timer.cancel();
    co_return ec;
  }

  struct ClientReader {
    std::weak_ptr<asio::steady_timer> waiting;  // the stream's current wait
    std::shared_ptr<asio::steady_timer> finished;
    bool data = false;
    bool done = false;
  };

  static awaitable<void> readClient(websocket::stream<beast::tcp_stream>& ws, std::shared_ptr<ClientReader> reader) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    reader->data = !ec;
    reader->done = true;
    if (auto t = reader->waiting.lock()) t->cancel();
    reader->finished->cancel();
  }

  App& app_;
  asio::io_context ioc_{1};
  asio::thread_pool pool_;
  asio::thread_pool body_pool_;  // handlers of streamed bodies, which may wait on slow clients
  asio::thread_pool bulk_pool_;  // file bodies and bulk handlers, which never wait on a client
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer tick_timer_;
  bool stopping_ = false;      // touched on the io thread only
  int spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the reserve of shedWaiting; io thread only
  std::set<Conn*> conns_;      // open connections; io thread only
  std::vector<std::weak_ptr<CoreBody>> bodies_;  // bodies being streamed; io thread only
  std::mutex wakes_mu_;        // guards wakes_
  std::vector<std::weak_ptr<asio::steady_timer>> wakes_;  // waits to end on the io thread
  bool wake_posted_ = false;   // a wakeNow is queued or running; guarded by wakes_mu_
  std::vector<std::weak_ptr<asio::steady_timer>> waking_;  // the batch being ended; io thread only
  size_t waking_next_ = 0;                                  // its first wait not yet ended
  // Access lines to write; io thread only. A deque, since growing it must not copy requests.
  struct Answered {
    Request request;
    int status;
    double answered;
  };
  std::deque<Answered> finished_;
};

}  // namespace

// Holds a core that shutdown cut off, so that it stays reachable until the process ends.
Core* kept_core = nullptr;

void Run(App& app, const std::string& address, const std::function<void(const std::string&)>& listening) {
  // One heap for every thread: a waiting long-poll's state, built on a worker, then reuses the
  // memory its connection's reading coroutine gave back on the io thread, rather than
  // growing a worker's own heap beside it.
  ::mallopt(M_ARENA_MAX, 1);
  // A file body goes out through sendfile, which has no flag against the signal a closed
  // connection raises; the failed call reports it instead.
  std::signal(SIGPIPE, SIG_IGN);
  auto core = std::make_unique<Core>(app);
  core->run(address, listening);
  // Connections still open after the grace period are suspended coroutines whose frames
  // point into the core; the process is about to end, so keep them (reachable) rather than
  // unwind them against a half-destroyed core.
  if (core->openConnections() > 0) kept_core = core.release();
}

}  // namespace kiv::http
