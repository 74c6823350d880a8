// Write transactions per second through the store (`Write` with one `Emit`) against plain
// SQLite inserting the same event row, one transaction each, alternating in the same run.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "raw_sqlite.hpp"
#include "stats.hpp"
#include "store/store.hpp"
#include "store/util.hpp"
#include "testkit/testkit.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;
constexpr int kTxPerRound = 3000;

// Runs `tx` kTxPerRound times; gives transactions per second.
template <class F>
double rate(F&& tx) {
  auto start = Clock::now();
  for (int i = 0; i < kTxPerRound; ++i) tx(i);
  return kTxPerRound / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace kiv;
  testkit::TempDir dir;
  auto store = store::Store::Open(dir.path() + "/store", int64_t{1} << 30, store::Limits{});
  int64_t woken = 0;
  store->Listen([&woken](const store::Appended&) { ++woken; });  // the server's one listener, the bus, is as cheap
  bench::RawDb raw(dir.path() + "/raw.db");

  const std::vector<std::string> recipients{"b"};
  const nlohmann::json payload = {{"id", 1}, {"kind", "note"}, {"preview", "the build passed"}, {"reply_to", nullptr},
                                  {"thread", 1}};
  const std::string recipients_text = store::toJSON(recipients);
  const std::string payload_text = store::toJSON(payload);

  std::vector<double> store_rates, raw_rates, ratios;
  std::printf("round  store txn/s  raw txn/s  store/raw\n");
  for (int round = 0; round < kRounds; ++round) {
    // Alternate which goes first, so that neither always meets the other's checkpoint.
    auto runStore = [&] {
      return rate([&](int i) {
        store->Write([&](store::Tx& tx) {
          tx.Emit(1, "bench", "msg.new", "msg:" + std::to_string(i), recipients, payload);
        });
      });
    };
    auto runRaw = [&] {
      return rate([&](int i) { raw.eventTx(1, "msg:" + std::to_string(i), recipients_text, payload_text); });
    };
    double s, r;
    if (round % 2 == 0) {
      s = runStore();
      r = runRaw();
    } else {
      r = runRaw();
      s = runStore();
    }
    store_rates.push_back(s);
    raw_rates.push_back(r);
    ratios.push_back(s / r);
    std::printf("%5d  %11.0f  %9.0f  %9.2f\n", round + 1, s, r, s / r);
  }
  std::printf("median store %.0f txn/s (%.1f us), raw %.0f txn/s (%.1f us), ratio store/raw %.2f "
              "(median of per-round ratios %.2f)\n",
              bench::median(store_rates), 1e6 / bench::median(store_rates), bench::median(raw_rates),
              1e6 / bench::median(raw_rates), bench::median(store_rates) / bench::median(raw_rates),
              bench::median(ratios));
  if (woken != int64_t{kRounds} * kTxPerRound) std::printf("warning: %lld wake-ups\n", static_cast<long long>(woken));
  return 0;
}
