// Many threads signing with one session's keys at once: each thread's
// profile comes from its own info items, and every result verifies.
#include <thread>
#include <vector>

#include "services/items/itemsops.h"
#include "services/signing/signingops.h"
#include "signingtest.h"
#include "support/storesession.h"

using namespace signingtest;

namespace {

class SigningConcurrency : public Library {};

// Parses the PKCS#7 and checks it as a detached signature over data against the store;
// PKCS7_BINARY keeps the content bytes unchanged, and a failed parse or BIO gives false.
bool verifies(const std::string& pkcs7, const std::string& data, X509_STORE* store) {
  zmr::Pkcs7Ptr p7 = parse(pkcs7);
  zmr::BioPtr content(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  return p7 && content && PKCS7_verify(p7.get(), nullptr, store, content.get(), nullptr, PKCS7_BINARY) == 1;
}

TEST_F(SigningConcurrency, ThreadsShareKeysButNotProfiles) {
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("signing-concurrency", 2);
  int s = session(m);
  zmr::SessionRef held = zmrtest::sessionState(s);
  zmr::X509StorePtr store(X509_STORE_new());
  ASSERT_TRUE(store);
  // Only the root is trusted, and purpose ANY skips key-usage purpose checks.
  X509_STORE_add_cert(store.get(), m.pki.root.get());
  X509_VERIFY_PARAM_set_purpose(X509_STORE_get0_param(store.get()), X509_PURPOSE_ANY);
  std::string expectedp1;
  // Baseline taken before any thread starts; every round must reproduce exactly these bytes while
  // other threads sign.
  ASSERT_EQ(0, zmr::signdatap1(*held, "same text", expectedp1, zmr::KeyRole::authentication));

  constexpr int kThreads = 8, kRounds = 6;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      bool iso = t % 2 == 0;
      // Only even threads set cmsFormat, so odd threads keep the default profile while sharing the
      // same session.
      if (iso) zmr::setinfoitem(*zmrtest::sessionState(s), "cmsFormat", "PKCS7_ISO320001");
      for (int r = 0; r < kRounds; ++r) {
        std::string data = "thread " + std::to_string(t) + " round " + std::to_string(r), out, p1;
        if (zmr::signdata(*held, data, out, zmr::KeyRole::signing, zmr::ChannelNonce::with) != 0 ||
            !verifies(out, data, store.get())) {
          ++failures[t];
          continue;
        }
        zmr::Pkcs7Ptr p7 = parse(out);
        bool hastime = !attributeDer(signer(p7.get()), kSigningTime).empty();
        // The ISO profile must omit signingTime and the default must include it, so a profile
        // leaking between threads shows here.
        if (hastime == iso) ++failures[t];
        if (zmr::signdatap1(*held, "same text", p1, zmr::KeyRole::authentication) != 0 || p1 != expectedp1)
          ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  // Failures are per thread, so the message names the thread.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
}

}  // namespace
