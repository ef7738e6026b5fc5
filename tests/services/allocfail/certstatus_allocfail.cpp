// Certificate status under allocation failure: a status handed out with 0
// answers a whole, signed request, and a failed first check leaves the
// session's trust store sound.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "allocfail/failingalloc.h"
#include "support/apitest.h"
#include "support/fixtures.h"
#include "support/vastandin.h"
#include "support/verifiers.h"

namespace {

using allocfail::kCxx;
using allocfail::kOpenssl;

#if !defined(ZMR_CRYPTO_SWEEP_STRIDE)
#define ZMR_CRYPTO_SWEEP_STRIDE 1
#endif
// Every how many call stacks a forked sweep runs (tests/services/extra.cmake).
constexpr unsigned kStride = ZMR_CRYPTO_SWEEP_STRIDE;

bool failed() { return ::testing::Test::HasFailure(); }

// A status handed out with 0 is the answer the validation authority gave
// to a whole, signed request; the billing text is the one that request
// carried.
TEST(CertStatusUnderAllocationFailure, SuccessIsAVerifiedAnswerToAWholeRequest) {
  zmrtest::TestPki pki = zmrtest::makePki(2);
  zmrtest::VaSetup setup = zmrtest::makeVaSetup("allocfail-certstatus", pki, false);
  std::mutex mutex;
  std::string answered;
  setup.va->answer([&](const zmrtest::VaRequest& r) {
    std::string der = zmrtest::makeOcspBasicDer(setup.va->goodSpec(r));
    std::lock_guard<std::mutex> lock(mutex);
    answered = der;
    return zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(0, "1.3.6.1.5.5.7.48.1.1", der));
  });
  ASSERT_EQ(zmr_initialize(), 0);
  const zmrtest::MerchantFiles& m = setup.merchant;
  const int session = zmrtest::openMerchant(m);
  ASSERT_GE(session, 0);
  const std::string pkcs7 = zmrtest::endUserPkcs7(pki);
  // The items are reset while the allocator is disarmed: the exchange's
  // time is stored with every call.
  auto reset = [&] {
    std::ignore = zmr_removeinfoitems(session);
    return zmr_setinfoitem(session, "operation", "verifyAuth");
  };
  char *ocsp = nullptr, *nonce = nullptr;
  auto judge = [&](int rc, uint64_t n, bool own) {
    std::string answer = zmrtest::take(std::exchange(ocsp, nullptr));
    std::string billing = zmrtest::take(std::exchange(nonce, nullptr));
    if (rc == 0) {
      std::optional<zmrtest::VaRequest> last = setup.va->lastRequest();
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(zmrtest::fromBase64(answer), answered) << "allocation " << n;
      if (!last) {
        ADD_FAILURE() << "0 without a request, allocation " << n;
      } else {
        const zmrtest::VaRequest& r = *last;
        EXPECT_TRUE(r.decoded && r.signatureValid) << "allocation " << n << ": " << r.why;
        EXPECT_EQ(r.extensions.size(), 3u) << "allocation " << n;
        if (!own) {
          EXPECT_EQ(r.extension(zmrtest::kOidBilling).value_or(""), billing) << "allocation " << n;
        }
      }
    }
    EXPECT_EQ(reset(), 0);
    return !failed();
  };
  ASSERT_EQ(reset(), 0);
  ASSERT_EQ(zmr_getcertstatuswithnonce(session, pkcs7.c_str(), &ocsp, &nonce), 0) << zmrtest::recentError();
  ASSERT_TRUE(judge(0, 0, false));

  uint64_t runs = allocfail::sweep(
      kCxx | kOpenssl, [&] { return zmr_getcertstatuswithnonce(session, pkcs7.c_str(), &ocsp, &nonce); },
      [&](int rc, uint64_t n, bool) { return judge(rc, n, false); });
  EXPECT_GT(runs, 500u) << "the sweep stopped early";
  runs = allocfail::sweep(
      kCxx, [&] { return zmr_getowncertstatus(session, &ocsp); },
      [&](int rc, uint64_t n, bool) { return judge(rc, n, true); });
  EXPECT_GT(runs, 30u) << "the sweep stopped early";
  std::ignore = zmr_finalize();
}

// The first status check of a session, each failure in a child process of
// its own: the responder's chain meets the session's trust store for the
// first time there, and a failure leaves nothing behind that fails the
// next check. The stand-in serves from a process of its own, so that no
// thread of this one is inside OpenSSL when a child is forked.
TEST(CertStatusUnderAllocationFailure, FirstCheckOfASessionLeavesItsTrustStoreSound) {
  zmrtest::TestPki pki = zmrtest::makePki(2);
  zmrtest::VaProcessSetup setup = zmrtest::makeVaProcessSetup("allocfail-certstatus-first", pki);
  ASSERT_EQ(zmr_initialize(), 0);
  const zmrtest::MerchantFiles& m = setup.merchant;
  const int session = zmrtest::openMerchant(m);
  ASSERT_GE(session, 0);
  const std::string pkcs7 = zmrtest::endUserPkcs7(pki);
  auto check = [&] {
    {
      allocfail::Pause paused;
      std::ignore = zmr_removeinfoitems(session);
      if (zmr_setinfoitem(session, "operation", "verifyAuth") != 0) return -1;
    }
    char* ocsp = nullptr;
    int rc = zmr_getcertstatus(session, pkcs7.c_str(), &ocsp);
    allocfail::Pause paused;
    zmrtest::take(ocsp);
    zmrtest::recentError();
    return rc;
  };
  allocfail::Forked f = allocfail::sweepforked(
      [&](uint64_t n) {
        allocfail::Outcome o;
        allocfail::arm(kCxx | kOpenssl, n);
        std::ignore = check();
        o.reached = allocfail::disarm();
        if (int rc = check(); rc != 0) o.fault = "the next check without failures gave " + std::to_string(rc);
        return o;
      },
      kStride);
  EXPECT_TRUE(f.faults.empty()) << f.describe();
  EXPECT_GT(f.runs * kStride, 300u) << f.describe();
  std::ignore = zmr_finalize();
}

}  // namespace
