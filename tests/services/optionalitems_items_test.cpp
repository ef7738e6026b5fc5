// The info items an operation can do without, read after its session's
// number was closed under it: the operation reads the calling thread's
// items through the state it holds, so each is honoured as if nothing had
// happened. Of the item, life, triple-DES, transaction-information and
// mobile operations only the mobile action reads such items: one row per
// item it reads.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <string>

#include "services/mobile/mobileops.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "support/apitest.h"
#include "support/mobilestandin.h"
#include "support/storesession.h"

namespace zmr {
namespace {

using zmrtest::GatewayRequest;
using zmrtest::MobileGatewayStandin;

TEST(OptionalItemsOfAHeldSession, HonouredAfterTheNumberIsClosed) {
  ASSERT_EQ(0, zmr_initialize());
  zmrtest::MobileSetup setup = zmrtest::makeMobileSetup("optionalitems-items", 1);
  const zmrtest::MerchantFiles& m = setup.merchant;
  const struct {
    const char* item;
    const char* value;
    int (*operation)(const Session&, std::string&);
    // The gateway's form field that must carry the value (absent, or the
    // default, when the item was taken for missing).
    const char* field;
  } rows[] = {
      {"timeout", "1500", requestmobileaction, "timeout"},
      {"locale", "nb_NO", requestmobileaction, "locale"},
      {"countryCode", "47", requestmobileaction, "countryCode"},
      {"checkAlias", "false", requestmobileaction, "checkAlias"},
      {"synchronousCommunication", "false", requestmobileaction, "synchronousCommunication"},
      {"sid", "s-17", requestmobileaction, "sid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.item);
    const int number = zmrtest::openMerchant(m);
    ASSERT_GE(number, 0);
    ASSERT_EQ(0, zmr_removeinfoitems(number));
    for (const auto& [k, v] : zmrtest::mobileActionItems()) ASSERT_EQ(0, zmr_setinfoitem(number, k.c_str(), v.c_str()));
    ASSERT_EQ(0, zmr_setinfoitem(number, row.item, row.value));
    SessionRef state = zmrtest::sessionState(number);
    ASSERT_EQ(0, zmr_closesession(number));

    std::string result;
    const size_t sent = setup.gateway->requests().size();
    EXPECT_EQ(0, row.operation(*state, result)) << zmrtest::recentError();
    removeallinfoitems(*state);
    EXPECT_EQ(MobileGatewayStandin::kReference, result);
    if (setup.gateway->requests().size() == sent) continue;
    const GatewayRequest r = setup.gateway->requests().back();
    EXPECT_EQ(row.value, r.field(row.field).value_or("(absent)"));
    EXPECT_TRUE(r.popSignatureValid) << r.popText;
  }
  EXPECT_EQ(0, zmr_finalize());
}

}  // namespace
}  // namespace zmr
