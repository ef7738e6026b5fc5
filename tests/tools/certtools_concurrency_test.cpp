// Readers and checks over shared certificates from many threads at once:
// they keep no state of their own, so every thread must see the same
// results and only its own recent error.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "support/fixtures.h"
#include "support/pki.h"
#include "support/storesession.h"
#include "tools/certificates/certchecks.h"
#include "tools/certificates/certtools.h"
#include "tools/pkcs7/getsigningtime.h"
#include "tools/pkcs7/issigningtimeincertvalidity.h"

namespace zmr {
namespace {

// A reference run on this thread sets the expected string; eight threads then repeat the same work
// over the same certificates, PKCS#7 and session, and each must produce that string byte for byte.
TEST(CertToolsConcurrency, SharedCertificatesGiveEveryThreadTheSameAnswers) {
  zmrtest::TestPki pki = zmrtest::makePki(2);
  zmrtest::Pkcs7Spec spec = zmrtest::pkcs7For(pki.endUser);
  spec.signers[0].signingTimeDer = zmrtest::der::utcTime("300101000000Z");
  Pkcs7Ptr p7 = zmrtest::makePkcs7(spec);
  std::string p7text = zmrtest::makePkcs7Base64(spec);
  int session = zmrtest::openStoreSession();
  ASSERT_LT(session, kMaxSessions);
  zmrtest::sessionState(session)->properties.emplace_back("grantedpolicies",
                                                          std::string(zmrtest::kPolicyPersonal) + ",1.2.3");

  auto run = [&](std::string& result) {
    std::string all, text;
    std::optional<std::string> time;
    for (int round = 0; round < 20; ++round) {
      // Clearing at the start of each round keeps only the last round's text, so the earlier
      // rounds only add overlapping work.
      all.clear();
      for (X509* c : {pki.endUser.get(), pki.merchantAuth.get(), pki.responder.get()}) {
        for (auto reader :
             {getsubjectname, getissuername, getcommonname, getuniqueid, getserialnumber, getkeysize, getpolicyoid,
              getvalidtodate, getaialocation, getphonenumber, getdateofbirth, getbankname, getkeyusage}) {
          int rc = reader(c, text);
          all += std::to_string(rc) + ":" + (rc == 0 ? text : "") + "|";
        }
        int days = 0;
        // Only the tens of the day count enter the string, so a count that drifts between runs
        // changes it only when it crosses a multiple of ten.
        all += std::to_string(getdaysuntilexpire(c, days)) + "," + std::to_string(days / 10) + "|";
        all += std::to_string(isvalidpolicy(*zmrtest::sessionState(session), c, zmrtest::kPolicyResponder)) + "|";
      }
      all += std::to_string(getsigningtimelongstring(p7.get(), time)) + time.value_or("") + "|";
      all += std::to_string(issigningtimeincertvalidity(p7text)) + "|";
    }
    std::optional<std::string> error;
    getlasterror(error);
    // The thread's own accumulated error lines end the string, so a thread that saw another
    // thread's errors would differ from the reference.
    result = all + error.value_or("");
  };

  std::string expected;
  run(expected);
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back(run, std::ref(r));
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
  freesession(session);
}

// Eight threads ask testKey for the same parameters at once, and every returned key must equal the
// first, so concurrent first use of the cache hands out a single key.
TEST(CertToolsConcurrency, KeyCacheHandsEveryThreadTheSameKey) {
  std::vector<zmr::EvpPkeyPtr> keys(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i) threads.emplace_back([&, i] { keys[i] = zmrtest::testKey(1024, 90); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(EVP_PKEY_eq(k.get(), keys[0].get()), 1);
}

}  // namespace
}  // namespace zmr
