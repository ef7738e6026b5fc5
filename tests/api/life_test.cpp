// Library life and merchant sessions, driven the way a merchant does:
// through the exported functions only.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zmr/zmr.h>

#include <string>

#include "support/apitest.h"
#include "support/merchant.h"

namespace {

// Every test finishes by stopping the library; zmr_finalize returns 0 even when the library was
// never started.
struct Life : ::testing::Test {
  void TearDown() override { EXPECT_EQ(0, zmr_finalize()); }
};

TEST_F(Life, StartAndStopAreIdempotentAndRepeatable) {
  // Stopping a library that was never started is accepted.
  EXPECT_EQ(zmr_finalize(), 0);  // without start-up
  ASSERT_EQ(zmr_initialize(), 0);
  // A second start while running also returns 0.
  EXPECT_EQ(zmr_initialize(), 0);
  // Already started: the driver is loaded now, and this one cannot be.
  EXPECT_EQ(zmr_hsminitialize("/no/such/driver.so"), 25001);
  EXPECT_EQ(zmr_finalize(), 0);
  EXPECT_EQ(zmr_finalize(), 0);
  ASSERT_EQ(zmr_initialize(), 0);
  char* v = nullptr;
  // The version text is allocated by the library and goes back through zmr_free.
  EXPECT_EQ(zmr_getversioninfo(&v), 0);
  EXPECT_EQ(0, zmr_free(v));
}

// The first start here is the HSM start with a missing driver, and it must leave no trace behind.
TEST_F(Life, AFailedStartLeavesTheLibraryStopped) {
  // Core dumps are switched off only by a start that succeeds.
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);
  // The soft core limit is raised to the hard limit so that any lowering by the failed start would
  // show; with a hard limit of 0 the soft limit is already 0 and nothing can be observed.
  if (before.rlim_max > 0) {
    before.rlim_cur = before.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &before), 0);
  }
  EXPECT_EQ(zmr_hsminitialize("/no/such/driver.so"), 25001);
  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &after), 0);
  // Both limits must be unchanged after the failed start.
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // Not started: a plain start now runs from the beginning.
  ASSERT_EQ(zmr_initialize(), 0);
  // Opening from the properties file proves the plain start ran fully; TearDown's finalize closes
  // the session.
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("life-failedstart");
  int s = -1;
  EXPECT_EQ(zmr_opensession(&s, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr),
            0)
      << zmrtest::recentError();
}

TEST_F(Life, OpensFromFileAndFromArgumentsAndDescribesTheSession) {
  ASSERT_EQ(zmr_initialize(), 0);
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("life-open", 2);
  int a = -1, b = -1;
  ASSERT_EQ(zmr_opensession(&a, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr),
            0)
      << zmrtest::recentError();
  // Session b is opened from arguments: a hostname followed by an IP address, a truststore, and
  // two policy OIDs separated by a comma and a space.
  ASSERT_EQ(
      zmr_opensession(&b, m.keyfile.c_str(), m.password.c_str(), nullptr, "shop.example.com, 127.0.0.1", "ignored",
                      m.truststore.c_str(), "2.999.10.1.16.1.1.1, 2.999.10.1.16.1.2.1", nullptr, nullptr),
      0)
      << zmrtest::recentError();
  // Numbers are handed out from 0 in the order sessions are opened.
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  sessionstoreinfo* info = nullptr;
  ASSERT_EQ(zmr_getsessionstoreinfo(b, &info), 0) << zmrtest::recentError();
  EXPECT_EQ(info->sessionid, 1);
  // The reported environment matches the 2 given to makeMerchantFiles.
  EXPECT_EQ(info->environment, 2);
  // The policy text comes back exactly as given, spaces included.
  EXPECT_STREQ(info->grantedpolicies, "2.999.10.1.16.1.1.1, 2.999.10.1.16.1.2.1");
  // One session gives one description, with no further entries chained after it.
  EXPECT_EQ(info->next, nullptr);
  unsigned char* der = nullptr;
  uint64_t length = 0;
  // The authentication certificate is described in base64; it is decoded to DER and compared with
  // the DER of the merchant's authentication certificate.
  ASSERT_EQ(zmr_base64decode(b, info->authcertificate, &der, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der), length), zmrtest::toDer(m.pki.merchantAuth.get()));
  EXPECT_EQ(0, zmr_free(der));
  EXPECT_EQ(zmr_freesessionstoreinfo(b, info), 0);
  EXPECT_EQ(zmr_closesession(a), 0);
  // A number that is no longer open gives 2009.
  EXPECT_EQ(zmr_closesession(a), 2009);
  int c = -1;
  ASSERT_EQ(zmr_opensession(&c, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr),
            0);
  // Session a's number 0 was freed while 1 stayed in use, so the lowest free number is reused.
  EXPECT_EQ(c, 0);  // the released number comes back first
}

// The description is fetched, its session is closed, and only then is it released.
TEST_F(Life, ADescriptionOutlivingItsSessionIsStillReleased) {
  ASSERT_EQ(zmr_initialize(), 0);
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("life-info");
  int s = -1;
  ASSERT_EQ(zmr_opensession(&s, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr),
            0);
  sessionstoreinfo* info = nullptr;
  ASSERT_EQ(zmr_getsessionstoreinfo(s, &info), 0);
  ASSERT_EQ(zmr_closesession(s), 0);
  // Releasing reports 2009 because the session is gone, yet the memory must still be freed.
  EXPECT_EQ(zmr_freesessionstoreinfo(s, info), 2009);  // and freed: the leak checker holds us to it
}

// Each case gives a webaddress and a policy list along with the expected code and a fragment of
// the error text. Whitespace around entries is trimmed, "all" is accepted in lower case, and
// mixing ALL with an OID gives 28002.
TEST_F(Life, MandatoryValuesAreValidatedWithTheirMessages) {
  ASSERT_EQ(zmr_initialize(), 0);
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("life-validate");
  struct Case {
    const char* webaddress;
    const char* policies;
    int code;
    const char* message;
  } cases[] = {
      {"shop.example.com,10.0.0.1", "ALL", 0, ""},
      {"  shop.example.com , 10.0.0.1 ,10.0.0.2", "all", 0, ""},
      {"shop.example.com", "ALL", 28002, "IP address(es) for the hostname is missing.\n"},
      {"shop.example.com,", "ALL", 28002, "contains empty IP address(es).\n"},
      {"shop.example.com,10.0.0.1,,", "ALL", 28002, "contains empty IP address(es).\n"},
      {"shop.example.com,shop.example.com", "ALL", 28002, "is repeated in the same parameter."},
      {"LOCALHOST.example.com,10.0.0.1", "ALL", 28003, "is set to \"localhost\"."},
      {"-shop.example.com,10.0.0.1", "ALL", 28004, "does not contain a valid hostname\n"},
      {"shop..example.com,10.0.0.1", "ALL", 28004, "does not contain a valid hostname\n"},
      {"shop.example.com.,10.0.0.1", "ALL", 28004, "does not contain a valid hostname\n"},
      {"", "ALL", 28001, "\"webaddress\" is present but empty\n"},
      {"  ,10.0.0.1", "ALL", 28001, "\"webaddress\" is present but empty\n"},
      {"shop.example.com,10.0.0.1", "", 28001, "\"grantedpolicies\" is present but empty\n"},
      {"shop.example.com,10.0.0.1", "ALL,2.999.1", 28002, "Insert only \"ALL\" or a commaseparated list of OIDs\n"},
  };
  for (const auto& c : cases) {
    // Pending error text is read and dropped so that the text checked below belongs only to this
    // case.
    zmrtest::recentError();
    int s = -1;
    int rc = zmr_opensession(&s, m.keyfile.c_str(), m.password.c_str(), nullptr, c.webaddress, nullptr,
                             m.truststore.c_str(), c.policies, nullptr, nullptr);
    std::string text = zmrtest::recentError();
    EXPECT_EQ(rc, c.code) << c.webaddress << " / " << c.policies << ": " << text;
    // The message only has to appear somewhere in the error text.
    EXPECT_NE(text.find(c.message), std::string::npos) << c.webaddress << ": " << text;
    if (rc == 0) {
      EXPECT_EQ(zmr_closesession(s), 0);
    } else {
      // rfind with position 0 tests for a prefix: failure text must start with "The ", with no
      // function-name prefix in front.
      EXPECT_EQ(text.rfind("The ", 0), 0u) << "no prefix expected: " << text;
    }
  }
  // A failed opening leaves no session behind: the next one gets number 0.
  int s = -1;
  ASSERT_EQ(zmr_opensession(&s, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(s, 0);
}

TEST_F(Life, AWrongPasswordFailsAndItsTextStaysReadable) {
  ASSERT_EQ(zmr_initialize(), 0);
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("life-password");
  // The value 77 shows whether a failed opening writes to the out argument.
  int s = 77;
  EXPECT_EQ(zmr_opensession(&s, m.keyfile.c_str(), "wrong", m.properties.c_str(), nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr),
            2046);
  // On failure the session number is left untouched.
  EXPECT_EQ(s, 77);
  EXPECT_FALSE(zmrtest::recentError().empty());
}

TEST_F(Life, ShutdownClosesOpenSessions) {
  ASSERT_EQ(zmr_initialize(), 0);
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("life-shutdown");
  int s = -1;
  ASSERT_EQ(zmr_opensession(&s, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr),
            0);
  ASSERT_EQ(zmr_finalize(), 0);
  ASSERT_EQ(zmr_initialize(), 0);
  // Finalize closed the session, so after a restart its number is unknown, and numbering starts
  // again at 0.
  EXPECT_EQ(zmr_closesession(s), 2009);
  int again = -1;
  ASSERT_EQ(zmr_opensession(&again, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(again, 0);
}

// There is no fixture here, so this test starts and stops the library itself.
TEST(LifeNotStarted, SessionsOpenOnlyWhileTheLibraryRuns) {
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("life-notstarted");
  auto open = [&](int& s) {
    return zmr_opensession(&s, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr);
  };
  int s = 77;
  EXPECT_EQ(open(s), ZMR_E_NOTINITIALIZED);
  EXPECT_EQ(s, 77);
  // Unlike the validation messages, this text carries the function name as a prefix.
  EXPECT_EQ(zmrtest::recentError(), "opensession_opensession: The library is not initialized.\n");
  EXPECT_EQ(zmr_rahsmopensession(&s, m.keyfile.c_str(), m.password.c_str(), "1234", -1), ZMR_E_NOTINITIALIZED);
  // Pending text is read so that it does not carry over.
  zmrtest::recentError();

  ASSERT_EQ(zmr_initialize(), 0);
  ASSERT_EQ(open(s), 0) << zmrtest::recentError();
  EXPECT_EQ(s, 0);
  ASSERT_EQ(zmr_finalize(), 0);
  EXPECT_EQ(open(s), ZMR_E_NOTINITIALIZED);
  // The refused opening created no session 0 to close.
  EXPECT_EQ(zmr_closesession(0), 2009);  // nothing was opened behind the refusal
}

}  // namespace
