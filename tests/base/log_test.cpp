// The process log with batched lines: nothing of a batch is written before its outermost
// batch ends, then every line is, whole and in order.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.hpp"

namespace kiv {
namespace {

// Sends standard error to a temporary file while it lives.
class CapturedStderr {
 public:
  CapturedStderr() {
    char name[] = "/tmp/kiv-log-test-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  // The lines written so far, without their time prefix.
  std::string text() const {
    std::ifstream in(path_);
    std::string line, out;
    while (std::getline(in, line)) out += line.substr(line.find(' ', line.find(' ') + 1) + 1) + "\n";
    return out;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(LogBatch, LinesWaitForTheOutermostBatchThenGoOutWholeInOrder) {
  CapturedStderr captured;
  Log("before {}", 1);
  {
    LogBatch outer;
    Log("first {}", 2);
    {
      LogBatch inner;
      Log("second");
    }
    EXPECT_EQ(captured.text(), "before 1\n") << "an inner batch's end writes nothing";
    Log("third\n");
  }
  EXPECT_EQ(captured.text(), "before 1\nfirst 2\nsecond\nthird\n");
  Log("after");
  EXPECT_EQ(captured.text(), "before 1\nfirst 2\nsecond\nthird\nafter\n");
}

TEST(LogBatch, ALargeBatchGoesOutAsItGrowsWithEveryLine) {
  CapturedStderr captured;
  std::ostringstream expected;
  {
    LogBatch batch;
    for (int i = 0; i < 3000; ++i) {
      Log("line {} {}", i, std::string(100, 'x'));
      expected << "line " << i << " " << std::string(100, 'x') << "\n";
    }
    EXPECT_FALSE(captured.text().empty()) << "a batch past its size limit is written before its end";
  }
  EXPECT_EQ(captured.text(), expected.str());
}

}  // namespace
}  // namespace kiv
