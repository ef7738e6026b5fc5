// zmr_initsession end to end as a merchant drives it: exported functions
// only, against the stand-in Rirorer Idor Azoriva over TLS, directly and
// through a proxy.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <string>

#include "support/apitest.h"
#include "support/sdmstandin.h"

namespace {

using zmrtest::SdmStandin;

// Forwards to the shared helper, so a failed assertion can print the recent error text the library
// keeps for that session.
std::string recenterror(int session) { return zmrtest::recentError(session); }

// Every test starts from a freshly initialized library and finalizes it afterwards, so sessions
// opened in one test never reach the next.
struct InitSessionApi : ::testing::Test {
  void SetUp() override { ASSERT_EQ(0, zmr_initialize()); }
  void TearDown() override { EXPECT_EQ(0, zmr_finalize()); }
  // Opens a session for the setup's merchant and sets every item from initSessionItems on it. Each
  // set must return 0. The caller gets the session number and closes it.
  int open(const zmrtest::SdmSetup& s) {
    const int session = zmrtest::openMerchant(s.merchant);
    for (const auto& [k, v] : zmrtest::initSessionItems()) EXPECT_EQ(0, zmr_setinfoitem(session, k.c_str(), v.c_str()));
    return session;
  }
};

// Four runs in all: environments 1 and 2, each sent directly and through the proxy.
TEST_F(InitSessionApi, DirectAndThroughTheProxyInBothEnvironments) {
  ASSERT_TRUE(zmrtest::devCentralKey(1)) << "the build has no development central keys (cmake/centralkeys.cmake)";
  for (int environment : {1, 2}) {
    for (bool proxied : {false, true}) {
      SCOPED_TRACE(testing::Message() << "environment " << environment << (proxied ? " via proxy" : ""));
      // The proxy is created on every pass, including the direct one, so the direct case can check
      // that it saw no request line.
      zmrtest::ProxyStandin proxy;
      zmrtest::Properties extra;
      // Only the proxied pass points the session at the local proxy. Otherwise extra stays empty.
      if (proxied) extra = {{"httpproxyserver", "127.0.0.1"}, {"httpproxyport", std::to_string(proxy.port())}};
      zmrtest::SdmSetup s = zmrtest::makeSdmSetup("initsessionapi", environment, extra);
      int session = open(s);
      char *cdmuri = nullptr, *tid = nullptr, *cid = nullptr;
      // On 0 the three outputs are new strings owned by the caller, each released with zmr_free
      // below.
      ASSERT_EQ(0, zmr_initsession(session, &cdmuri, &tid, &cid)) << recenterror(session);
      EXPECT_STREQ(SdmStandin::kCdmUri, cdmuri);
      EXPECT_STREQ(SdmStandin::kTid, tid);
      EXPECT_STREQ(SdmStandin::kCid, cid);
      EXPECT_EQ(0, zmr_free(cdmuri));
      EXPECT_EQ(0, zmr_free(tid));
      EXPECT_EQ(0, zmr_free(cid));
      // One initsession sends exactly one request, and its signature must check out against the
      // merchant's keys.
      ASSERT_EQ(1u, s.sdm->requests().size());
      EXPECT_TRUE(s.sdm->requests()[0].signatureValid);
      EXPECT_EQ(proxied ? 1u : 0u, proxy.requestLines().size());
      EXPECT_EQ(0, zmr_closesession(session));
    }
  }
}

TEST_F(InitSessionApi, ReferencesReadBeforeAFailureAreHandedOut) {
  zmrtest::SdmSetup s = zmrtest::makeSdmSetup("initsessionapi-partial", 1);
  // The server answers with a good payload minus its last field, which holds the clientId, so the
  // reply fails only on that missing field.
  s.sdm->answer([](const zmrtest::SdmRequest& r) {
    zmrtest::tx::Form payload = SdmStandin::goodPayload(r);
    payload.pop_back();  // no cid
    return SdmStandin::reply(r, payload);
  });
  int session = open(s);
  // cid starts as a non-null marker, which proves that initsession writes nullptr into it rather
  // than leaving it as it was.
  char *cdmuri = nullptr, *tid = nullptr, *cid = reinterpret_cast<char*>(1);
  // Despite the nonzero code, cdmuri and tid are handed out and must still be freed.
  EXPECT_EQ(43008, zmr_initsession(session, &cdmuri, &tid, &cid));
  EXPECT_STREQ(SdmStandin::kCdmUri, cdmuri);
  EXPECT_STREQ(SdmStandin::kTid, tid);
  EXPECT_EQ(nullptr, cid);
  EXPECT_EQ(0, zmr_free(cdmuri));
  EXPECT_EQ(0, zmr_free(tid));
  EXPECT_EQ("initsession::initsession: Response from Rirorer Idor Azoriva did not contain clientId.\n",
            recenterror(session));
}

// A number already closed: 2009, nothing handed out, and the thread's
// recent error as the call before left it.
TEST_F(InitSessionApi, AClosedNumberLeavesTheRecentError) {
  zmrtest::SdmSetup s = zmrtest::makeSdmSetup("initsessionapi-closed", 1);
  int session = open(s);
  // A second session from the same setup is closed at once, so its number is known to be closed.
  int closed = open(s);
  ASSERT_EQ(0, zmr_closesession(closed));
  // With the items removed, the next call fails with 2022 and leaves a two-line recent error on
  // this thread.
  ASSERT_EQ(0, zmr_removeinfoitems(session));
  char *cdmuri = nullptr, *tid = nullptr, *cid = nullptr;
  EXPECT_EQ(2022, zmr_initsession(session, &cdmuri, &tid, &cid));
  // Markers again, to show that the closed-number path sets every output to null.
  cdmuri = tid = cid = reinterpret_cast<char*>(1);
  EXPECT_EQ(2009, zmr_initsession(closed, &cdmuri, &tid, &cid));
  EXPECT_EQ(nullptr, cdmuri);
  EXPECT_EQ(nullptr, tid);
  EXPECT_EQ(nullptr, cid);
  EXPECT_EQ(
      "initsession::create_initsession_request: Error fetching infoitem action.\n"
      "initsession::initsession: An error occured trying to create init session request.\n",
      recenterror(session));
  // Neither failing call sent anything to the server.
  EXPECT_TRUE(s.sdm->requests().empty());
}

// A negative session or a null output pointer gives 33002. Session 0 is unopened here and still
// gives 33002, so these argument checks come before the lookup that makes 999 return 2009.
TEST_F(InitSessionApi, ArgumentFrame) {
  char* a = nullptr;
  EXPECT_EQ(33002, zmr_initsession(-1, &a, &a, &a));
  EXPECT_EQ(33002, zmr_initsession(0, nullptr, &a, &a));
  EXPECT_EQ(33002, zmr_initsession(0, &a, nullptr, &a));
  EXPECT_EQ(33002, zmr_initsession(0, &a, &a, nullptr));
  EXPECT_EQ(2009, zmr_initsession(999, &a, &a, &a));
}

}  // namespace
