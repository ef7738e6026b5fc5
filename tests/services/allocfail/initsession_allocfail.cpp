// Session initialisation at the Rirorer Idor Azoriva under allocation
// failure: every form posted carries all its fields, and a call that
// answers 0 hands out the stand-in's answer.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <string>
#include <tuple>

#include "allocfail/failingalloc.h"
#include "support/apitest.h"
#include "support/sdmstandin.h"

namespace {

using allocfail::kCxx;

bool failed() { return ::testing::Test::HasFailure(); }

TEST(InitSessionUnderAllocationFailure, EveryPostedFormIsWhole) {
  zmrtest::SdmSetup setup = zmrtest::makeSdmSetup("allocfail-initsession", 2);
  ASSERT_TRUE(setup.centralKey) << "the build has no development central keys";
  ASSERT_EQ(zmr_initialize(), 0);
  const zmrtest::MerchantFiles& m = setup.merchant;
  const int session = zmrtest::openMerchant(m);
  ASSERT_GE(session, 0);
  for (const auto& [k, v] : zmrtest::initSessionItems()) ASSERT_EQ(zmr_setinfoitem(session, k.c_str(), v.c_str()), 0);
  char *cdmuri = nullptr, *tid = nullptr, *cid = nullptr;
  auto run = [&] { return zmr_initsession(session, &cdmuri, &tid, &cid); };
  ASSERT_EQ(run(), 0) << zmrtest::recentError();
  for (char* p : {cdmuri, tid, cid}) std::ignore = zmr_free(p);

  // C++ allocations only: OpenSSL's would add every step of each TLS
  // handshake, thousands of runs.
  allocfail::sweep(kCxx, run, [&](int rc, uint64_t n, bool) {
    std::string a = zmrtest::take(cdmuri), b = zmrtest::take(tid), c = zmrtest::take(cid);
    if (rc == 0) {
      EXPECT_EQ(a, zmrtest::SdmStandin::kCdmUri) << "allocation " << n;
      EXPECT_EQ(b, zmrtest::SdmStandin::kTid) << "allocation " << n;
      EXPECT_EQ(c, zmrtest::SdmStandin::kCid) << "allocation " << n;
    }
    return !failed();
  });
  for (const zmrtest::SdmRequest& r : setup.sdm->requests()) {
    ASSERT_EQ(r.outer.size(), 3u);
    EXPECT_EQ(r.outer[0].first, "encKey");
    EXPECT_EQ(r.outer[1].first, "encData");
    EXPECT_EQ(r.outer[2].first, "encAuth");
    EXPECT_TRUE(r.opened) << r.why;
  }
  std::ignore = zmr_finalize();
}

}  // namespace
