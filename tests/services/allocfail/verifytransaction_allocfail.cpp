// Transaction verification and its answer under allocation failure: a
// verification that succeeds has stored every result (a failure is never
// success with results missing), and an answer is handed out only whole,
// opening under the initialisation's key with its pairs in order.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <string>
#include <utility>
#include <vector>

#include "allocfail/failingalloc.h"
#include "store/threadstore.h"
#include "support/apitest.h"
#include "support/fixtures.h"
#include "support/txscheme.h"
#include "support/vastandin.h"

namespace {

using allocfail::kCxx;
namespace tx = zmrtest::tx;

// True once any expectation in the running test has failed. Each sweep check returns its negation,
// which stops the sweep.
bool failed() { return ::testing::Test::HasFailure(); }

// The challenge holds control bytes and a newline. It goes into the info items only
// base64-encoded, under serverChallenge.
const std::string kChallenge = "\x01\x02\n challenge merchant.example";

// Gives the item's text, or the "<absent>" marker when zmr_getinfoitem fails. None of the expected
// values can be mistaken for that marker.
std::string item(int session, const char* key) {
  char* value = nullptr;
  return zmr_getinfoitem(session, key, &value) == 0 ? zmrtest::take(value) : "<absent>";
}

TEST(VerificationUnderAllocationFailure, SuccessHasEveryResultAndTheAnswerIsWhole) {
  zmrtest::TestPki pki = zmrtest::makePki(1);
  // Plain HTTP: the sweep is about the library's work, not TLS handshakes.
  zmrtest::VaSetup setup = zmrtest::makeVaSetup("allocfail-verifytx", pki, false);
  ASSERT_EQ(zmr_initialize(), 0);
  const int session = zmrtest::openMerchant(setup.merchant);
  ASSERT_GE(session, 0);
  const std::string initkey = tx::randomBytes(32);
  // Removes every info item and sets the initialisation's items again. Every run then starts from
  // the same state, whatever a failed run stored or left out.
  auto initialised = [&] {
    EXPECT_EQ(zmr_removeinfoitems(session), 0);
    const std::pair<const char*, std::string> items[] = {
        {"key", tx::b64(initkey)},          {"carrier", "NC_ZMR20"},
        {"traceId", "trace-0001"},          {"serverChallenge", tx::b64(kChallenge)},
        {"nextURL", "https://m.example/n"}, {"addsocialno", "true"}};
    for (const auto& [k, v] : items) EXPECT_EQ(zmr_setinfoitem(session, k, v.c_str()), 0);
  };
  zmrtest::Pkcs7Spec spec = zmrtest::pkcs7For(pki.endUser, kChallenge);
  spec.extraCerts = {pki.ca.get()};
  const tx::Form form = {{"carrier", "NC_ZMR20"},
                         {"clientInfo", "2.0"},
                         {"traceId", "trace-0001"},
                         {"pkcs7", zmrtest::makePkcs7Base64(spec)},
                         {"rtReport", "a=1&b=2"}};
  // Every OCSP request gets a good status with two extensions. The second extension's value is
  // what the check later expects under socialno.
  setup.va->answer([&](const zmrtest::VaRequest& r) {
    zmrtest::OcspSpec good = setup.va->goodSpec(r);
    good.extensions = {{"2.999.10.1.16.3.2.1", "ok"}, {"2.999.10.1.16.3.2", "01018012345"}};
    return zmrtest::VaStandin::reply(good);
  });
  // The envelope is built once, outside the sweep, so every run decrypts the same bytes.
  const tx::Envelope e =
      tx::clientRequest(pki.merchantAuth.key.get(), tx::renderForm(form), "verifyAuth", std::nullopt);
  auto run = [&] {
    return zmr_verifytransactionrequest(session, e.encKey.c_str(), e.encData.c_str(), e.encAuth.c_str(), "verifyAuth",
                                        nullptr);
  };
  // One run without injected failures must succeed. initialised is called again afterwards because
  // a run stores its results among the info items.
  initialised();
  ASSERT_EQ(run(), 0) << zmrtest::recentError();
  initialised();
  // A run that returns 0 must have stored every listed result. "a" and "b" match the pairs inside
  // the rtReport form value "a=1&b=2".
  uint64_t runs = allocfail::sweep(kCxx | allocfail::kOpenssl, run, [&](int rc, uint64_t n, bool) {
    if (rc == 0) {
      for (const char* key : {"clientPkcs7", "clientOcsp", "vaperf", "a", "b", "rtReport"})
        EXPECT_NE(item(session, key), "<absent>") << "allocation " << n << ": " << key;
      EXPECT_EQ(item(session, "socialno"), "01018012345") << "allocation " << n;
      EXPECT_EQ(item(session, "operation"), "verifyAuth") << "allocation " << n;
    }
    // The recent error is read after every run, whatever rc was.
    zmrtest::recentError();
    initialised();
    return !failed();
  });
  EXPECT_GT(runs, 100u);

  // The answer, with every kind of allocation failing.
  initialised();
  // The answer carries sdo and vaperf. They are set after initialised, which would otherwise
  // remove them.
  ASSERT_EQ(zmr_setinfoitem(session, "sdo", "<sdo/>"), 0);
  ASSERT_EQ(zmr_setinfoitem(session, "vaperf", "12"), 0);
  char* out = nullptr;
  ASSERT_EQ(zmr_verifytransactionresponse(session, &out), 0) << zmrtest::recentError();
  // The first answer is taken and dropped. std::exchange leaves out null, so a failing run that
  // writes nothing reads back as "".
  zmrtest::take(std::exchange(out, nullptr));
  runs = allocfail::sweep(
      kCxx | allocfail::kOpenssl, [&] { return zmr_verifytransactionresponse(session, &out); },
      [&](int rc, uint64_t n, bool) {
        // The output is taken and nulled after each run, so every run's result is judged by
        // itself.
        std::string got = zmrtest::take(std::exchange(out, nullptr));
        if (rc == 0) {
          std::string plain;
          EXPECT_TRUE(tx::openAnswer(initkey, got, plain)) << "allocation " << n;
          // The pairs come in a fixed order: status, sdo, nextURL, vaPerf. Values are URL-encoded:
          // "<sdo/>" becomes %3Csdo%2F%3E, and each ':' and '/' of the URL becomes %3A and %2F.
          EXPECT_EQ(plain, "status=OK&sdo=%3Csdo%2F%3E&nextURL=https%3A%2F%2Fm.example%2Fn&vaPerf=12")
              << "allocation " << n;
        } else {
          // Any non-zero code must hand out nothing, so an answer is either whole and opens under
          // initkey, or it is absent.
          EXPECT_EQ(got, "") << "allocation " << n;
        }
        zmrtest::recentError();
        return !failed();
      });
  EXPECT_GT(runs, 20u);
  std::ignore = zmr_finalize();
}

}  // namespace
