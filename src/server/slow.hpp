#pragma once
// A small pool for slow work (bcrypt, sending mail) apart from the handler pool, so that a
// storm of sign-ins never stalls the agent API: a handler hands its slow part over and its
// request waits, holding no handler thread, until the part is done.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/http.hpp"

namespace kiv::server {

class SlowWork {
 public:
  // `threads` workers; `nice` (0 to 19) lowers their scheduling priority below the handler
  // pool's, so that CPU-bound jobs yield the cores to ordinary requests.
  SlowWork(size_t threads, int nice);
  // Runs the jobs already queued, then joins the workers.
  ~SlowWork();
  SlowWork(const SlowWork&) = delete;
  SlowWork& operator=(const SlowWork&) = delete;

  // An answer that suspends the request until the job, run on this pool, gives the real
  // answer. The job must own everything it uses (the request is cut down while it waits). A
  // failure the job lets out is answered as 500 by the server's frame; a job still queued
  // when its client leaves is skipped; one not done within `wait_s` seconds is answered
  // 503 "busy".
  http::Response Offload(std::function<http::Response()> job, double wait_s = 90);

  // Jobs queued and not yet started (for tests and measurements).
  size_t queued() const;

 private:
  void work();
  mutable std::mutex mu_;  // guards jobs_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  int nice_;
  std::vector<std::thread> threads_;
};

}  // namespace kiv::server
