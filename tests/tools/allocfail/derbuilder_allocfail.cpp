// The DER builder with each of its allocations failing in turn: the
// encoding comes out whole or not at all, and nothing leaks.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "allocfail/failingalloc.h"
#include "tools/der/derbuilder.h"

namespace {

// A nested encoding that grows the buffer many times and widens lengths
// at close, finished into a vector or a string.
template <typename Out>
bool build(std::string_view piece, Out& out) {
  zmr::DerBuilder b;
  zmr::deropen(b, zmr::kDerSequence);
  for (int i = 0; i < 40; ++i) {
    zmr::deropensetof(b);
    zmr::derput(b, zmr::kDerOctetString, zmr::derbytes(piece.substr(static_cast<size_t>(i))));
    zmr::derput(b, zmr::kDerNull, {});
    zmr::derclose(b);
  }
  zmr::derclose(b);
  return zmr::derfinish(b, out);
}

template <typename Out>
void sweep() {
  const std::string piece(300, 'p');
  Out whole;
  ASSERT_TRUE(build(piece, whole));
  Out out;
  uint64_t runs = allocfail::sweep(
      allocfail::kAll, [&] { return build(piece, out) ? 0 : 1; },
      [&](int rc, uint64_t n, bool) {
        if (rc == 0) {
          EXPECT_EQ(whole, out) << "allocation " << n << " failed";
        } else {
          EXPECT_TRUE(out.empty()) << "allocation " << n;
        }
        out.clear();
        return !::testing::Test::HasFailure();
      });
  EXPECT_GT(runs, 5u) << "the buffer grew in fewer steps than expected";
}

TEST(DerBuilderUnderAllocationFailure, IntoAVector) { sweep<std::vector<unsigned char>>(); }
TEST(DerBuilderUnderAllocationFailure, IntoAString) { sweep<std::string>(); }

}  // namespace
