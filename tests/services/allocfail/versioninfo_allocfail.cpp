// The version text under allocation failure: it holds all its items or is
// not handed out.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <string>

#include "allocfail/failingalloc.h"
#include "support/apitest.h"

namespace {

using allocfail::kCxx;
using allocfail::kOpenssl;

bool failed() { return ::testing::Test::HasFailure(); }

TEST(AllocationFailure, VersionTextIsWholeOrNotHandedOut) {
  char* text = nullptr;
  ASSERT_EQ(zmr_getversioninfo(&text), 0);
  const std::string whole = zmrtest::take(text);
  uint64_t runs = allocfail::sweep(
      kCxx | kOpenssl, [&] { return zmr_getversioninfo(&text); },
      [&](int rc, uint64_t n, bool) {
        std::string got = zmrtest::take(text);
        if (rc == 0) {
          EXPECT_EQ(got, whole) << "allocation " << n << " failed";
        } else {
          EXPECT_EQ(rc, 33001);
          EXPECT_EQ(got, "");
        }
        return !failed();
      });
  EXPECT_GT(runs, 7u);
}

}  // namespace
