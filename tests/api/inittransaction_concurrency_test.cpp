// A bounded load of transaction initialisations from many threads at once:
// each thread has its own client and its own items and runs
// authentications and multi-document signings on one merchant session;
// every answer must open under its own request's key and pass its client's
// checks. Bounded in count and time; run under the thread sanitizer too.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/apitest.h"
#include "support/merchant.h"
#include "support/txclient.h"

namespace {

using zmrtest::Carrier;
using zmrtest::MerchantItems;
using zmrtest::TxDocument;

// At most kThreads × kRounds, so 8 × 12 = 96, of each kind of operation; the deadline can cut a
// thread's loop shorter.
constexpr int kThreads = 8;
constexpr int kRounds = 12;  // authentication and signing per thread, at most
constexpr auto kTimeLimit = std::chrono::seconds(20);

TEST(InitTransactionLoad, ThreadsEachAnswerTheirOwnClients) {
  zmr::EvpPkeyPtr coi = zmrtest::devCoiKey(2);
  // The test is skipped rather than failed when no development COI key is available to build the
  // clients with.
  if (!coi) GTEST_SKIP() << "built with ZMR_CENTRAL_KEYS_DIR: no development COI key";
  ASSERT_EQ(0, zmr_initialize());
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("inittx-load", 2);
  // This single merchant session is shared by every thread below.
  const int session = zmrtest::openMerchant(m);
  ASSERT_GE(session, 0);

  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  std::mutex lock;
  std::vector<std::string> failures;
  std::atomic<int> authentications{0}, signings{0};
  auto work = [&](int n) {
    const std::string me = std::to_string(n);
    // Each thread builds its own client with its own copy of the key, so only the session is
    // shared between threads.
    zmrtest::TxClient client(m.pki, "merchant.example,127.0.0.1", zmrtest::devCoiKey(2));
    MerchantItems auth;
    auth.traceId = "trace-" + me;
    auth.optional = {{"userID", "user-" + me}};
    auth.channel = {{"c_thread", me}};
    // The signing items start as a copy of the authentication items, so both operations carry the
    // same trace id, user id and channel item; only signing adds the two documents.
    MerchantItems sign = auth;
    sign.documents = {{TxDocument::text, "contract of thread " + me, "", "Avtale " + me},
                      {TxDocument::xml, "<order thread=\"" + me + "\"/>", "<xsl/>", "Ordre " + me}};
    auto fail = [&](const std::string& why) {
      std::lock_guard<std::mutex> guard(lock);
      failures.push_back("thread " + me + ": " + why);
    };
    // Returns false after recording why; `return fail(...), false` works because fail returns void
    // and the comma yields false.
    auto once = [&](const char* operation, const MerchantItems& items, const std::string& clientInfo) {
      // The session's items are cleared and reapplied before every call, because any thread may
      // have set different items on the shared session.
      if (zmr_removeinfoitems(session) != 0 || items.apply(session) != 0) return fail("setting the items"), false;
      // The operation name picks the field set: "initAuth" gets authentication fields and any
      // other name gets signing fields.
      zmrtest::TxRequest r =
          client.request(operation, std::string(operation) == "initAuth"
                                        ? client.authFields(Carrier::nczmr20, clientInfo, *items.traceId)
                                        : client.signFields(Carrier::nczmr20, clientInfo, *items.traceId));
      std::string answer;
      if (int rc = zmrtest::initTransaction(session, r, answer); rc != 0)
        return fail(std::string(operation) + " " + std::to_string(rc) + ": " + zmrtest::recentError()), false;
      zmrtest::TxAnswer a = client.check(r, answer, items);
      if (!a.ok) return fail(std::string(operation) + ": " + a.why), false;
      return true;
    };
    // The deadline is checked only before each round, so a round that has started always runs both
    // operations.
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
      if (once("initAuth", auth, "2.0")) ++authentications;
      if (once("initSign", sign, "2.1")) ++signings;
    }
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) threads.emplace_back(work, n);
  // All threads are joined before failures and the counters are read, so nothing writes to them
  // during the checks.
  for (std::thread& t : threads) t.join();

  for (const std::string& f : failures) ADD_FAILURE() << f;
  std::printf("%d authentications, %d signings\n", authentications.load(), signings.load());
  // At least one success of each kind per thread on average (8 in total), not one for each thread.
  EXPECT_GE(authentications.load(), kThreads);
  EXPECT_GE(signings.load(), kThreads);
  EXPECT_EQ(0, zmr_closesession(session));
  std::ignore = zmr_finalize();
}

}  // namespace
