// Info-item push and lookup on 1 and 8 threads, all on one shared session.
// The stores are per thread and lock-free, so the 8-thread rate should be
// close to 8 times one; the ratio is printed at the end (goal at least 6).
// Beside it, the lightest exported call that takes a session,
// zmr_getsessionstoreinfo, on 1 and 8 threads of one merchant session: what
// taking a session costs as a merchant sees it.
#include <benchmark/benchmark.h>
#include <zmr/zmr.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "ratioreporter.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "support/merchant.h"
#include "support/storesession.h"

namespace {

const zmr::SessionRef held = zmrtest::sessionState(zmrtest::openStoreSession());

void BM_InfoItemPushLookup(benchmark::State& state) {
  std::vector<std::string> keys;
  for (int i = 0; i < 50; ++i) keys.push_back("ResponseField" + std::to_string(i));
  std::string value;
  for (auto _ : state) {
    for (const auto& k : keys) zmr::pushinfoitem(*held, k, "some value of moderate length");
    for (const auto& k : keys) {
      zmr::popinfoitem(*held, k, value);
      benchmark::DoNotOptimize(value.data());
    }
    zmr::removeallinfoitems(*held);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_InfoItemPushLookup)->Threads(1)->Threads(8)->UseRealTime();

struct MerchantSession {
  MerchantSession() {
    std::ignore = zmr_initialize();
    files = zmrtest::makeMerchantFiles("bench-threadstore");
    std::ignore = zmr_opensession(&number, files.keyfile.c_str(), files.password.c_str(), files.properties.c_str(),
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  zmrtest::MerchantFiles files;
  int number = -1;
};

int merchantSession() {
  static MerchantSession s;
  return s.number;
}

void BM_GetSessionStoreInfo(benchmark::State& state) {
  const int number = merchantSession();
  for (auto _ : state) {
    sessionstoreinfo* info = nullptr;
    if (zmr_getsessionstoreinfo(number, &info) != 0) state.SkipWithError("getsessionstoreinfo");
    std::ignore = zmr_freesessionstoreinfo(number, info);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSessionStoreInfo)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zmrbench::initializeRepeated(argc, argv);
  zmrbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double one = reporter.rate("BM_InfoItemPushLookup", 1), eight = reporter.rate("BM_InfoItemPushLookup", 8);
  if (one > 0 && eight > 0) std::printf("info items 8 threads / 1 thread: %.2f (goal >= 6)\n", eight / one);
  const double info1 = reporter.rate("BM_GetSessionStoreInfo", 1), info8 = reporter.rate("BM_GetSessionStoreInfo", 8);
  if (info1 > 0 && info8 > 0)
    std::printf("zmr_getsessionstoreinfo 8 threads / 1 thread: %.2f (calls/s %.0f and %.0f)\n", info8 / info1, info1,
                info8);
  benchmark::Shutdown();
  return 0;
}
