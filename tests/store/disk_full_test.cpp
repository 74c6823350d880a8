// A database that cannot grow (its page limit stands in for a full disk, as both end in
// SQLITE_FULL): a write is refused with 507 "disk_full" and leaves nothing, reads go on, and
// writes succeed again once there is room.
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"

namespace kiv::testing {
namespace {

class DiskFull : public StoreFixture {
 protected:
  int64_t rows() {
    return store_->Read([](store::Q& q) { return *q.one<int64_t>("SELECT count(*) FROM t"); });
  }
  void limitPages(int64_t pages) {
    store_->Write([&](store::Tx& tx) { tx.exec("PRAGMA max_page_count=" + std::to_string(pages)); });
  }
  void insert(size_t rows_at_once) {
    store_->Write([&](store::Tx& tx) {
      for (size_t i = 0; i < rows_at_once; ++i) tx.exec("INSERT INTO t(x) VALUES (?)", std::string(3000, 'x'));
    });
  }
};

TEST_F(DiskFull, AWriteThatCannotGrowTheDatabaseIsRefusedWholeAndWritesResumeWithRoom) {
  store_->Write([](store::Tx& tx) { tx.exec("CREATE TABLE t(x TEXT)"); });
  insert(3);
  int64_t pages = store_->Read([](store::Q& q) { return *q.one<int64_t>("PRAGMA page_count"); });
  limitPages(pages + 2);

  Error e = refusal([&] { insert(50); });
  EXPECT_EQ(e.status(), 507);
  EXPECT_EQ(e.code(), "disk_full");
  EXPECT_EQ(rows(), 3) << "the refused write left rows behind";

  // The writer connection is still usable: a small write fits, a large one is refused again.
  insert(1);
  EXPECT_EQ(rows(), 4);
  EXPECT_EQ(refusal([&] { insert(50); }).code(), "disk_full");

  limitPages(1 << 30);
  insert(50);
  EXPECT_EQ(rows(), 54);
}

}  // namespace
}  // namespace kiv::testing
