// The open-merchant helper: a session it cannot open is reported to the
// running test with the function, the code and the recent error.
#include "support/merchant.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <zmr/zmr.h>

namespace zmrtest {
namespace {

TEST(OpenMerchant, OpensOrReportsWhyNot) {
  ASSERT_EQ(0, zmr_initialize());
  MerchantFiles m = makeMerchantFiles("openmerchant");
  const int session = openMerchant(m);
  EXPECT_GE(session, 0);
  EXPECT_EQ(0, zmr_closesession(session));

  m.password = "wrong";
  int refused = 0;
  EXPECT_NONFATAL_FAILURE(refused = openMerchant(m), "zmr_opensession of " + m.keyfile + " gave 2046: ");
  EXPECT_EQ(-1, refused);
  EXPECT_NONFATAL_FAILURE(refused = openMerchant(m, "1234"), "zmr_hsmopensession of " + m.keyfile + " gave 2046: ");
  EXPECT_EQ(-1, refused);
  EXPECT_EQ(0, zmr_finalize());
}

}  // namespace
}  // namespace zmrtest
