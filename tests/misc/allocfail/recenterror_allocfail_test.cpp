// The recent error under allocation failure: a dropped line drops the lines
// after it too, so that a reader never sees an error with a hole in it, and
// reading an error that lost lines says so (33001), so that it never reads
// as no error.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <optional>
#include <string>
#include <thread>

#include "allocfail/failingalloc.h"
#include "store/threadstore.h"
#include "support/apitest.h"
#include "support/merchant.h"

namespace {

TEST(RecentErrorUnderAllocationFailure, NeverReadsWithAHole) {
  const std::string first = std::string(200, 'a') + "\n", second = std::string(200, 'b') + "\n",
                    third = std::string(200, 'c') + "\n";
  const std::string whole = first + second + third;
  std::optional<std::string> out;
  zmr::getlasterror(out);
  for (uint64_t n = 1; n <= 40; ++n) {
    allocfail::arm(allocfail::kCxx, n);
    zmr::setlasterror(first);
    zmr::setlasterror(second);
    zmr::setlasterror(third);
    allocfail::disarm();
    zmr::getlasterror(out);
    const std::string got = out.value_or("");
    EXPECT_EQ(whole.compare(0, got.size(), got), 0) << "n=" << n << ": " << got.size() << " bytes not a prefix";
    // Reading ends the cut: the next error is whole.
    zmr::setlasterror(first);
    zmr::getlasterror(out);
    EXPECT_EQ(out.value_or(""), first) << "n=" << n;
  }
}

// A failing call through the exports, with each allocation of a thread's
// first call failing in turn (a fresh thread each time, so that making the
// thread's store fails too): the error read afterwards is the whole one
// with 0, or its first lines with 33001, never lines with a hole, and never
// nothing with 0 after a failure that writes lines. Only operator new
// fails: the recent error's own allocations are all of that kind.
struct FailingCall {
  const char* name;
  int code;        // when nothing fails
  bool mayrunout;  // whether the call allocates beside its error (33001)
  int (*call)(int session);
};

class RecentErrorThroughExports : public ::testing::TestWithParam<FailingCall> {
 protected:
  static void SetUpTestSuite() {
    merchant = new zmrtest::MerchantFiles(zmrtest::makeMerchantFiles("allocfail-recenterror", 2));
    ASSERT_EQ(zmr_initialize(), 0);
    session = zmrtest::openMerchant(*merchant);
    ASSERT_GE(session, 0);
  }
  static void TearDownTestSuite() {
    std::ignore = zmr_closesession(session);
    std::ignore = zmr_finalize();
    delete merchant;
    merchant = nullptr;
  }
  static zmrtest::MerchantFiles* merchant;
  static int session;
};
zmrtest::MerchantFiles* RecentErrorThroughExports::merchant = nullptr;
int RecentErrorThroughExports::session = -1;

struct Read {
  int call = 0, read = 0, again = 0;
  std::string text, textagain;
  bool injected = false;
  uint64_t failed = 0;  // the allocation that failed
};

TEST_P(RecentErrorThroughExports, NeverAHoleNeverSilent) {
  const FailingCall& c = GetParam();
  auto run = [&](uint64_t n) {
    Read r;
    std::thread([&] {
      if (n != 0) allocfail::arm(allocfail::kCxx, n);
      r.call = c.call(session);
      r.injected = allocfail::disarm();
      r.failed = allocfail::failedallocation();
      char* text = nullptr;
      r.read = zmr_getrecenterror(session, &text);
      r.text = zmrtest::take(text);
      r.again = zmr_getrecenterror(session, &text);
      r.textagain = zmrtest::take(text);
    }).join();
    return r;
  };
  const Read whole = run(0);
  ASSERT_EQ(whole.call, c.code) << whole.text;
  ASSERT_EQ(whole.read, 0);
  ASSERT_NE(whole.text, "");
  uint64_t n = 1;
  for (; n < 10000; ++n) {
    const Read r = run(n);
    if (!r.injected) break;
    const std::string at = std::string(c.name) + ", allocation " + std::to_string(n) + " failing: code " +
                           std::to_string(r.call) + ", read " + std::to_string(r.read) + " \"" + r.text + "\"";
    EXPECT_TRUE(r.call == c.code || (c.mayrunout && r.call == 33001)) << at;
    EXPECT_EQ(whole.text.compare(0, r.text.size(), r.text), 0) << at << ": not the error's first lines";
    if (r.read == 0) {
      // A call that ran out of memory may have written none of its lines.
      EXPECT_TRUE(r.text == whole.text || (r.call == 33001 && r.text.empty())) << at;
    } else {
      EXPECT_EQ(r.read, 33001) << at;
      EXPECT_LT(r.text.size(), whole.text.size()) << at;
    }
    EXPECT_EQ(r.again, 0) << at << ": the cut outlived the reading";
    EXPECT_EQ(r.textagain, "") << at;
    if (::testing::Test::HasFailure()) break;
    n = r.failed;  // the allocations in between were spared
  }
  EXPECT_GT(n, 3u) << "the call made too few allocations to be swept";
}

int hashnotbase64(int session) {
  char* digest = nullptr;
  int rc = zmr_hashdata(session, &digest, ZMR_HASH_SHA256, "not base64!");
  zmrtest::take(digest);
  return rc;
}

int initwithbadkey(int session) {
  char* answer = nullptr;
  int rc = zmr_inittransaction(session, "not base64!", "AAAA", "AAAA", "initAuth", nullptr, &answer);
  zmrtest::take(answer);
  return rc;
}

INSTANTIATE_TEST_SUITE_P(Calls, RecentErrorThroughExports,
                         ::testing::Values(FailingCall{"HashDataNotBase64", 21002, false, hashnotbase64},
                                           FailingCall{"InitTransactionKeyNotBase64", 21002, true, initwithbadkey}),
                         [](const ::testing::TestParamInfo<FailingCall>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
