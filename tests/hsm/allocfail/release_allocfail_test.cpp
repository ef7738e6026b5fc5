// A call that lets go of a closed session's HSM login last ends it on its
// way out: that logout is no part of the call's outcome, so the call's
// recent error reads as the call left it, cut or whole, whichever of the
// call's allocations fails.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <string>
#include <thread>

#include "../hsmtest.h"
#include "allocfail/failingalloc.h"
#include "support/apitest.h"
#include "support/keyfiles.h"
#include "support/merchant.h"

namespace {

constexpr const char* kPin = "1234";

// One signing whose session another thread closes while the module signs,
// with the nth allocation from then on failing (none for 0): the call's
// code, and the recent error read after it and once more.
struct Signing {
  int call = 0, read = 0, again = 0;
  std::string text, textagain;
  bool injected = false;
  uint64_t failed = 0;  // the allocation that failed
  int closed = -1;      // zmr_closesession's code
  unsigned long hsmsessions = 0;
};

class ClosedHsmSessionUnderAllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, fake.handle);
    fake.reset(1);
    fake.addobject(0, "signkey", CKO_PRIVATE_KEY);
    fake.addobject(0, "authkey", CKO_PRIVATE_KEY);
    m = zmrtest::makeMerchantFiles("allocfail-hsmrelease");
    keyfile = m.dir + "/hsm.p12";
    ASSERT_TRUE(zmrtest::writeKeyFile(keyfile, zmrtest::hsmKeyFile(m.pki, m.password, "authkey", "signkey")));
    ASSERT_EQ(zmr_hsminitialize(fake.path.c_str()), 0);
    allocfail::spare("zmr_fakep11");  // the module's own bookkeeping
  }
  void TearDown() override {
    allocfail::spare(nullptr);
    EXPECT_EQ(zmr_finalize(), 0);
    fake.reset(0);
  }

  Signing sign(uint64_t n) {
    Signing r;
    int session = -1;
    EXPECT_EQ(zmr_rahsmopensession(&session, keyfile.c_str(), m.password.c_str(), kPin, -1), 0)
        << zmrtest::recentError();
    struct Step {
      int session;
      uint64_t n;
      int* closed;
    } step{session, n, &r.closed};
    fake.oncall(
        "C_Sign",
        [](void* arg) {
          auto* s = static_cast<Step*>(arg);
          std::thread([s] { *s->closed = zmr_closesession(s->session); }).join();
          if (s->n != 0) allocfail::arm(allocfail::kCxx, s->n);
        },
        &step);
    fake.setrv("C_Sign", CKR_DEVICE_ERROR);
    char* pkcs7 = nullptr;
    r.call = zmr_signdata(session, reinterpret_cast<const unsigned char*>("data"), 4, &pkcs7);
    r.injected = allocfail::disarm();
    r.failed = allocfail::failedallocation();
    fake.oncall("C_Sign", nullptr, nullptr);
    zmrtest::take(pkcs7);
    r.hsmsessions = fake.opensessions();
    char* text = nullptr;
    r.read = zmr_getrecenterror(session, &text);
    r.text = zmrtest::take(text);
    r.again = zmr_getrecenterror(session, &text);
    r.textagain = zmrtest::take(text);
    return r;
  }

  hsmtest::FakeP11 fake;
  zmrtest::MerchantFiles m;
  std::string keyfile;
};

// Every allocation of the call from the signature on fails in turn: the
// error read is the whole one with 0, or its first lines (none, or some)
// with 33001, never lines with a hole, and never less than the whole with 0.
TEST_F(ClosedHsmSessionUnderAllocationFailure, TheCallsErrorKeepsItsCut) {
  const Signing whole = sign(0);
  ASSERT_EQ(whole.closed, 0);
  ASSERT_EQ(whole.hsmsessions, 0u) << "the call did not end the closed session's HSM session";
  ASSERT_NE(whole.call, 0);
  ASSERT_EQ(whole.read, 0);
  ASSERT_NE(whole.text, "");
  bool nonekept = false, somekept = false;
  uint64_t n = 1;
  for (; n < 10000; ++n) {
    const Signing r = sign(n);
    if (!r.injected) break;
    const std::string at = "allocation " + std::to_string(n) + " failing: code " + std::to_string(r.call) + ", read " +
                           std::to_string(r.read) + " \"" + r.text + "\"";
    EXPECT_EQ(r.closed, 0) << at;
    EXPECT_EQ(r.hsmsessions, 0u) << at;
    EXPECT_TRUE(r.call == whole.call || r.call == 33001) << at;
    EXPECT_EQ(whole.text.compare(0, r.text.size(), r.text), 0) << at << ": not the error's first lines";
    if (r.text != whole.text) {
      EXPECT_EQ(r.read, 33001) << at << ": lines were lost";
    }
    if (r.read == 33001) {
      nonekept |= r.text.empty();
      somekept |= !r.text.empty() && r.text.size() < whole.text.size();
    }
    EXPECT_EQ(r.again, 0) << at << ": the cut outlived the reading";
    EXPECT_EQ(r.textagain, "") << at;
    if (::testing::Test::HasFailure()) break;
    n = r.failed;  // the allocations in between were spared
  }
  EXPECT_TRUE(nonekept) << "no run lost every line";
  EXPECT_TRUE(somekept) << "no run kept some lines";
}

}  // namespace
