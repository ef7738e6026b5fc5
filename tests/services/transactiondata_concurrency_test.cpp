// Many threads encrypt and decrypt at once on one merchant session, sharing
// the algorithms fetched once per process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "services/transactiondata/transactiondataops.h"
#include "store/sessionstore.h"
#include "support/storesession.h"
#include "support/pki.h"
#include "support/txscheme.h"

namespace zmr {
namespace {

namespace tx = zmrtest::tx;

// Six threads each make eight rounds against one shared session. Each round decrypts a client
// request, answers it, encrypts a request to the server and opens a reply. Any wrong result or
// nonzero code is counted rather than asserted inside the threads.
TEST(TransactionDataConcurrency, ThreadsRunTheSchemeAtOnce) {
  int session = zmrtest::openStoreSession();
  EvpPkeyPtr merchantkey = zmrtest::testKey(2048, 50);
  EvpPkeyPtr serverkey = zmrtest::testKey(2048, 51);
  // authkey.reset adopts the pointer while merchantkey still owns it, so the extra reference lets
  // each owner free one.
  EVP_PKEY_up_ref(merchantkey.get());
  SessionRef held = zmrtest::sessionState(session);
  held->authkey.reset(merchantkey.get());
  const std::string modulus = tx::modulusHex(serverkey.get());

  // The client messages (slow RSA on the test side) are made before the
  // threads start.
  constexpr int kThreads = 6, kRounds = 8;
  // clientkey receives the base key the helper used, to compare with the key decryption returns.
  struct Work {
    tx::Envelope client;
    std::string clientkey;
  };
  // Indexed by thread, then by round. It is filled before any thread starts and only read
  // afterwards, so the threads need no lock.
  std::vector<std::vector<Work>> work(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      Work w;
      std::string plain = "t=" + std::to_string(t) + "&r=" + std::to_string(r);
      w.client = tx::clientRequest(merchantkey.get(), plain, "initAuth", std::nullopt, "", &w.clientkey);
      work[t].push_back(w);
    }
  }
  // An atomic counter collects failures from all threads; the single check after the join reports
  // them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const Work& w = work[t][r];
        std::string expected = "t=" + std::to_string(t) + "&r=" + std::to_string(r);
        std::string answer;
        SecretString plain, key, reply;
        if (decrypttransactiondata(*held, w.client.encKey, w.client.encData, w.client.encAuth, "initAuth", std::nullopt,
                                   plain, key) != 0 ||
            plain.view() != expected || key.view() != tx::b64(w.clientkey))
          ++failures;
        // The answer is encrypted with the base key that decryption handed back.
        if (encrypt_response(expected, key.value, answer) != 0) ++failures;
        EncryptedRequest request;
        if (encrypttransactiondata(*held, expected, modulus, request) != 0) ++failures;
        tx::Envelope fake = tx::serverResponse(w.clientkey, expected);  // any 32 bytes serve as a key
        if (decrypttransactionresponse(key.value, fake.encData, fake.encAuth, reply) != 0 || reply.view() != expected)
          ++failures;
      }
    });
  }
  // All threads are joined before the counter is read and before the session is freed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  held.reset();
  freeSessions();
}

}  // namespace
}  // namespace zmr
