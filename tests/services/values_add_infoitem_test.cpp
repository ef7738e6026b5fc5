// Filling the pairs of a verification answer from the calling thread's
// info items.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include "services/inittransaction/inittransactionops.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "support/recenterror.h"
#include "support/storesession.h"

namespace zmr {
namespace {

TEST(ValuesFromInfoItems, SetItemsAreAddedUnsetOnesOnlyWhenOptional) {
  zmrtest::StoreSession open;
  const Session& s = open.state();
  ASSERT_EQ(0, removeallinfoitems(s));
  ASSERT_EQ(0, pushinfoitem(s, "Status", "OK"));
  ASSERT_EQ(0, pushinfoitem(s, "status", "second"));
  values v;
  EXPECT_EQ(0, values_add_infoitem(v, s, "STATUS", 1));
  EXPECT_EQ(0, values_add_infoitem(v, s, "nextURL", 0));
  ASSERT_EQ(1u, v.pairs.size());
  EXPECT_EQ("STATUS", v.pairs[0].first);  // the name asked for, the first item's value
  EXPECT_EQ("OK", v.pairs[0].second);
  EXPECT_EQ("", zmrtest::takeRecentError());
  EXPECT_EQ(39001, values_add_infoitem(v, s, "nextURL", 1));
  EXPECT_EQ("inittransaction_values_add_infoitem: A mandatory infoitem is not set\n", zmrtest::takeRecentError());
  EXPECT_EQ(1u, v.pairs.size());
  // A number that is not open stops the answer before any item is read.
  char* answer = nullptr;
  EXPECT_EQ(2009, zmr_verifytransactionresponse(open.number + 1, &answer));
  EXPECT_EQ(nullptr, answer);
  EXPECT_EQ("", zmrtest::takeRecentError());
  freeSessions();
}

}  // namespace
}  // namespace zmr
