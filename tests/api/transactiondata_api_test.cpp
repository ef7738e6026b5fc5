// zmr_decrypttransactiondata as a merchant calls it: a session opened from
// a key file, a message made by the test-side client.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zmr/zmr.h>

#include <functional>
#include <string>

#include "support/merchant.h"
#include "support/apitest.h"
#include "support/txscheme.h"

namespace {

namespace tx = zmrtest::tx;

std::string recenterror(int session) { return zmrtest::recentError(session); }

struct DecryptApi : ::testing::Test {
  // Each test opens a fresh merchant session from newly made key files.
  void SetUp() override {
    ASSERT_EQ(0, zmr_initialize());
    files = zmrtest::makeMerchantFiles("txapi");
    session = zmrtest::openMerchant(files);
    ASSERT_GE(session, 0);
  }
  void TearDown() override { EXPECT_EQ(0, zmr_finalize()); }
  zmrtest::MerchantFiles files;
  int session = -1;
};

TEST_F(DecryptApi, HandsOutPlainTextAndBaseKey) {
  // Runs once without extra text and once with it. The same value goes to the client, as an
  // optional, and to the call, and the two must agree for decryption to succeed.
  for (const char* extra : {static_cast<const char*>(nullptr), "extra text"}) {
    std::string key;
    std::optional<std::string> x;
    if (extra != nullptr) x = extra;
    // key receives the base key the client chose. The library must hand back its Base64.
    tx::Envelope e = tx::clientRequest(files.pki.merchantAuth.key.get(), "carrier=NC_ZMR20", "initAuth", x, "", &key);
    char* data = nullptr;
    char* basekey = nullptr;
    ASSERT_EQ(0, zmr_decrypttransactiondata(session, e.encKey.c_str(), e.encData.c_str(), e.encAuth.c_str(), "initAuth",
                                            extra, &data, &basekey))
        << recenterror(session);
    EXPECT_STREQ("carrier=NC_ZMR20", data);
    EXPECT_EQ(tx::b64(key), basekey);
    // Both outputs belong to the library and go back through zmr_free.
    EXPECT_EQ(0, zmr_free(data));
    EXPECT_EQ(0, zmr_free(basekey));
  }
  // A wrong tag hands out nothing.
  tx::Envelope e = tx::clientRequest(files.pki.merchantAuth.key.get(), "a", "initAuth", std::nullopt);
  // Sentinel values of 1 show that the failing call overwrites both outputs with nullptr.
  char* data = reinterpret_cast<char*>(1);
  char* basekey = reinterpret_cast<char*>(1);
  // The message was made for "initAuth" but is checked as "initSign", so authentication fails with
  // 40051.
  EXPECT_EQ(40051, zmr_decrypttransactiondata(session, e.encKey.c_str(), e.encData.c_str(), e.encAuth.c_str(),
                                              "initSign", nullptr, &data, &basekey));
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(nullptr, basekey);
  EXPECT_EQ("decrypttransactiondata_decrypttransactiondata: Failed to authenticate message.\n", recenterror(session));
}

// A number already closed: 2009, nothing handed out, and the thread's
// recent error as the call before left it.
TEST_F(DecryptApi, AClosedNumberLeavesTheRecentError) {
  const int closed = zmrtest::openMerchant(files);
  ASSERT_GE(closed, 0);
  ASSERT_EQ(0, zmr_closesession(closed));
  char* data = reinterpret_cast<char*>(1);
  char* basekey = reinterpret_cast<char*>(1);
  // This 21002 call on the open session must come first, because it sets the error text compared
  // at the end.
  EXPECT_EQ(21002, zmr_decrypttransactiondata(session, "!", "b", "c", "o", nullptr, &data, &basekey));
  EXPECT_EQ(2009, zmr_decrypttransactiondata(closed, "a", "b", "c", "o", nullptr, &data, &basekey));
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(nullptr, basekey);
  EXPECT_EQ(
      "base64_decodebase64: Unable to decode data. The data is not valid Base64.\n"
      "decrypttransactiondata::decrypttransactiondata: An error occured trying to base64 decode the base64 encoded "
      "encrypted key.\n",
      recenterror(session));
}

TEST_F(DecryptApi, ArgumentFrame) {
  // One PROT_NONE page serves as every unreadable pointer. It is unmapped after the loop.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, page);
  const char* bad = static_cast<const char*>(page);
  char** badout = static_cast<char**>(page);
  char* d = nullptr;
  char* k = nullptr;
  // Each call sits in a lambda so it runs inside the loop under SCOPED_TRACE, which names the
  // failing case. A null extra is accepted in every case; only an unreadable one gives 33003.
  const struct {
    const char* name;
    std::function<int()> call;
    int code;
  } cases[] = {
      {"negative session", [&] { return zmr_decrypttransactiondata(-1, "a", "b", "c", "o", nullptr, &d, &k); }, 33002},
      {"null encKey", [&] { return zmr_decrypttransactiondata(session, nullptr, "b", "c", "o", nullptr, &d, &k); },
       33002},
      {"null encData", [&] { return zmr_decrypttransactiondata(session, "a", nullptr, "c", "o", nullptr, &d, &k); },
       33002},
      {"null encAuth", [&] { return zmr_decrypttransactiondata(session, "a", "b", nullptr, "o", nullptr, &d, &k); },
       33002},
      {"null operation", [&] { return zmr_decrypttransactiondata(session, "a", "b", "c", nullptr, nullptr, &d, &k); },
       33002},
      {"null data", [&] { return zmr_decrypttransactiondata(session, "a", "b", "c", "o", nullptr, nullptr, &k); },
       33002},
      {"null basekey", [&] { return zmr_decrypttransactiondata(session, "a", "b", "c", "o", nullptr, &d, nullptr); },
       33002},
      {"unreadable encKey", [&] { return zmr_decrypttransactiondata(session, bad, "b", "c", "o", nullptr, &d, &k); },
       33003},
      {"unreadable operation", [&] { return zmr_decrypttransactiondata(session, "a", "b", "c", bad, nullptr, &d, &k); },
       33003},
      {"unreadable extra", [&] { return zmr_decrypttransactiondata(session, "a", "b", "c", "o", bad, &d, &k); }, 33003},
      {"unreadable data", [&] { return zmr_decrypttransactiondata(session, "a", "b", "c", "o", nullptr, badout, &k); },
       33003},
      {"unreadable basekey",
       [&] { return zmr_decrypttransactiondata(session, "a", "b", "c", "o", nullptr, &d, badout); }, 33003},
      {"session not open", [&] { return zmr_decrypttransactiondata(session + 1, "a", "b", "c", "o", nullptr, &d, &k); },
       2009},
      {"bad base64 reaches the operation",
       [&] { return zmr_decrypttransactiondata(session, "!", "b", "c", "o", nullptr, &d, &k); }, 21002},
  };
  // The last case shows that the frame checks only pointers and the session number. The invalid
  // Base64 "!" passes the frame and fails inside the operation with 21002.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, c.call());
  }
  munmap(page, 4096);
}

}  // namespace
