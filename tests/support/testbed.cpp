/*
 * SetUp builds the test bed, opens its session, takes the session state and then the SDM client
 * context, failing the test when the session number is negative or the context lookup returns
 * nonzero.
 */
#include "support/testbed.h"

#include "support/storesession.h"

namespace zmrtest {

void TestbedTest::SetUp() {
  bed = makeTlsTestbed(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name());
  session = bed.openSession();
  ASSERT_GE(session, 0);
  state = sessionState(session);
  ASSERT_EQ(zmr::getsdmsslcontext(*state, &client), 0);
}

void TestbedTest::TearDown() {
  state.reset();  // so that closing drops the last reference
  zmr::freesession(session);
}

void TestbedTest::property(const std::string& name, const std::string& value) {
  state->properties.emplace_back(name, value);
}

}  // namespace zmrtest
