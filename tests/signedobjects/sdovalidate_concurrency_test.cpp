// Validation on many threads at once over one session's trust store: good
// and tampered SDOs, as trees and as XML, each thread with its own recent
// error.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/setup.h"
#include "signedobjects/sdopki.h"
#include "signedobjects/seid/seidsdo.h"
#include "store/sessionstore.h"
#include "support/recenterror.h"
#include "support/sdotrees.h"
#include "support/verifiers.h"

namespace zmr {
namespace {

// Six threads share one session state, the same two trees and one XML text, and each checks its
// own recent error after every call; every wrong code or wrong line adds one to wrong, which must
// stay 0 after all threads join.
TEST(SdoValidateConcurrency, ThreadsValidateOnOneSession) {
  ASSERT_EQ(0, initstructures());
  zmrtest::TestPki pki = zmrtest::makePki(2);
  int session = sdotest::trustingSession(pki, "sdovalidate-threads");
  ASSERT_GE(session, 0);
  // held keeps the session state alive while the threads use it; it is reset before freesession so
  // the test holds no reference when the session is freed.
  SessionRef held = zmrtest::sessionState(session);

  const std::string document = "A contract signed by two.";
  auto good = zmrtest::classicSdo(pki, document);
  auto moved = zmrtest::classicSdo(pki, document);
  // moved keeps a different document, so the digests in its signature elements no longer match the
  // kept document and validation returns 20037.
  zmrtest::keepDocument(*moved, zmrtest::toBase64("Another contract."));
  const std::string xml = zmrtest::writeXml(*good, kSdoCompliant);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        // (t + round) % 2 sends half the threads down each path in every round and switches each
        // thread at every round: in round 0 threads 0, 2 and 4 validate trees while 1, 3 and 5
        // validate XML.
        if ((t + round) % 2 == 0) {
          if (seidsdovalidate(*held, good.get(), 1, std::nullopt, 0, 0, 0) != 0) ++wrong;
          if (seidsdovalidate(*held, moved.get(), 1, std::nullopt, 0, 0, 0) != 20037) ++wrong;
          // An exact match holds only when the refusal just above left this thread's recent error
          // with its own line alone, with no lines from the other threads.
          if (zmrtest::peekRecentError() !=
              "seidsdovalidate_seidsdovalidate: The hash of the document does not match the hash in the "
              "signatureelement.\n")
            ++wrong;
        } else {
          if (sdoxmlvalidate(*held, xml, 1) != 0 || !zmrtest::peekRecentError().empty()) ++wrong;
          // With 3 the simple front end refuses this two-signature SDO with 20042 and leaves only
          // its own line.
          if (simpleseidsdoxmlvalidate(*held, xml, 3) != 20042 ||
              zmrtest::peekRecentError() !=
                  "sdoxmlvalidate_sdoxmlvalidate: An error occured validating the seid sdo.\n")
            ++wrong;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, wrong);
  held.reset();
  freesession(session);
}

}  // namespace
}  // namespace zmr
