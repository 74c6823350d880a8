/*
 * Runs jobs on worker threads while their requests wait suspended. Offload queues a closure around
 * the job and returns at once; a worker runs it, stores the result in an Outcome and fires the
 * signal, after which the response's callbacks take the result out. The closure and both callbacks
 * share the Outcome, so it lives as long as the last of them.
 */
#include "server/slow.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <optional>

#include "base/clock.hpp"
#include "server/bus.hpp"

namespace kiv::server {

namespace {

// What a job and its waiting request share.
struct Outcome {
  std::mutex mu;  // guards answer and failure
  std::optional<http::Response> answer;
  std::exception_ptr failure;
  std::atomic<bool> abandoned{false};
  std::shared_ptr<Signal> done = std::make_shared<Signal>();

  // The answer once the job ended; rethrows its failure so the frame answers 500.
  std::optional<http::Response> take() {
    std::lock_guard lock(mu);
    if (failure) std::rethrow_exception(failure);
    return std::move(answer);
  }
};

}  // namespace

SlowWork::SlowWork(size_t threads, int nice) : nice_(nice) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

SlowWork::~SlowWork() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void SlowWork::work() {
  // Linux gives each thread its own nice value.
  if (nice_ > 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice_);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Empty here means stopping, since the wait ends only for a job or a stop. Testing the queue
      // and not stopping_ lets the workers drain what is queued before they leave.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Outside the lock, so other workers can take jobs meanwhile.
    job();
  }
}

size_t SlowWork::queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

http::Response SlowWork::Offload(std::function<http::Response()> job, double wait_s) {
  auto outcome = std::make_shared<Outcome>();
  {
    std::lock_guard lock(mu_);
    jobs_.push_back([outcome, job = std::move(job)] {
      if (!outcome->abandoned) {
        std::optional<http::Response> answer;
        std::exception_ptr failure;
        try {
          answer = job();
        } catch (...) {
          failure = std::current_exception();
        }
        std::lock_guard lock(outcome->mu);
        outcome->answer = std::move(answer);
        outcome->failure = failure;
      }
      // Fired after the result is stored and its lock released, so whoever it wakes finds the
      // answer or failure in place.
      outcome->done->fire();
    });
  }
  wake_.notify_one();

  auto suspend = std::make_shared<http::Suspend>();
  suspend->signal = outcome->done;
  suspend->deadline = Now() + wait_s;
  suspend->tryResume = [outcome](bool gone) -> std::optional<http::Response> {
    if (gone) outcome->abandoned = true;
    if (!outcome->done->fired() && !gone) return std::nullopt;
    if (auto answer = outcome->take()) return answer;
    return http::Text(503, "busy: try again\n");
  };
  suspend->resume = [outcome](bool) {
    if (auto answer = outcome->take()) return std::move(*answer);
    // A job still in the queue will see this and not run for a request already answered.
    outcome->abandoned = true;
    return http::Text(503, "busy: try again\n");
  };
  http::Response waiting;
  waiting.suspend = std::move(suspend);
  return waiting;
}

}  // namespace kiv::server
