// Start-up with one OpenSSL allocation failing, for every allocation it
// makes: a start that reports 0 has a working library, a failed one leaves
// nothing behind that stops the next start.
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <zmr/zmr.h>

#include <string>

#include "allocfail/failingalloc.h"
#include "store/setup.h"
#include "net/http_lib.h"
#include "support/apitest.h"
#include "support/merchant.h"
#include "support/verifiers.h"

namespace {

constexpr unsigned kKinds = allocfail::kCxx | allocfail::kOpenssl;

struct Merchant {
  std::string keyfile, password, properties;
  zmrtest::TestCert signer;
};

// What a started library needs from OpenSSL, "" when all is there.
std::string startedwell() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "no random bytes after a start that reported 0";
  if (zmr::NID_pkcs9_randomNonce == NID_undef || OBJ_txt2nid("ZMR Channel") != zmr::NID_pkcs9_randomNonce ||
      OBJ_txt2nid("1.2.840.113549.1.9.25.3") != zmr::NID_pkcs9_randomNonce ||
      OBJ_txt2nid("1.2.840.113549.1.9.16.2.19") != zmr::NID_pkcs9_signerInfo ||
      OBJ_txt2nid("1.2.840.113549.1.9.16.2.47") != zmr::NID_pkcs9_signerInfoV2)
    return "object identifiers missing after a start that reported 0";
  if (zmr::http_init() != 0) return "no HTTP client after a start that reported 0";
  return "";
}

// Opens a session and checks a signature made with it.
std::string signs(const Merchant& m) {
  int s = -1;
  int rc = zmr_opensession(&s, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr);
  if (rc != 0) return "opening after start-up gave " + std::to_string(rc) + " " + zmrtest::recentError();
  static const unsigned char data[] = "signed after start-up";
  char* text = nullptr;
  rc = zmr_signdata(s, data, sizeof data, &text);
  std::string pkcs7 = zmrtest::take(text);
  std::ignore = zmr_closesession(s);
  if (rc != 0) return "signing after start-up gave " + std::to_string(rc);
  if (!zmrtest::pkcs7VerifiesWith(pkcs7, std::string(data, data + sizeof data), m.signer.get()))
    return "signature made after start-up does not verify";
  return "";
}

// A start with the nth allocation failing, then (after a failure) another.
allocfail::Outcome startat(uint64_t n, const Merchant* m) {
  allocfail::Outcome o;
  allocfail::arm(kKinds, n);
  int rc = zmr_initialize();
  o.reached = allocfail::disarm();
  if (rc == 0) {
    o.fault = startedwell();
    if (o.fault.empty() && m != nullptr) o.fault = signs(*m);
    return o;
  }
  if (!o.reached) {
    o.fault = "start-up failed with " + std::to_string(rc) + " without a failing allocation";
    return o;
  }
  int again = zmr_initialize();
  if (again != 0) {
    // Tolerated only where OpenSSL stays broken: its start-up and its
    // default context are made once per process, and a failure inside them
    // is kept. (Its table of BIO types is too, but the library does not
    // need it.)
    unsigned char bytes[16];
    bool opensslbroken =
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1 ||
        OSSL_LIB_CTX_get0_global_default() == nullptr || RAND_bytes(bytes, sizeof bytes) != 1;
    if (!opensslbroken)
      o.fault = "start-up failed with " + std::to_string(rc) + ", the next one with " + std::to_string(again);
    return o;
  }
  o.fault = startedwell();
  if (o.fault.empty() && m != nullptr) o.fault = signs(*m);
  return o;
}

// From the process's first call: OpenSSL itself starts inside zmr_initialize.
TEST(StartUnderAllocationFailure, FromTheProcessFirstCall) {
  if (!allocfail::untouched()) GTEST_SKIP() << "needs a process of its own, as ctest gives it";
  // Only OpenSSL's visible state is checked: where its own start-up fails
  // inside and still reports success (a cipher name left out, say), what
  // breaks later is out of the library's reach.
  allocfail::Forked s = allocfail::sweepforked([](uint64_t n) { return startat(n, nullptr); });
  EXPECT_TRUE(s.faults.empty()) << s.describe();
  EXPECT_GT(s.runs, 100) << s.describe();
}

// With OpenSSL already started by the host: mostly the library's own steps
// fail, and each failed start must give way to a working one.
TEST(StartUnderAllocationFailure, InAHostThatStartedOpenssl) {
  zmrtest::MerchantFiles files = zmrtest::makeMerchantFiles("allocfail-start");
  Merchant m{files.keyfile, files.password, files.properties, files.pki.merchantSign};
  allocfail::Forked s = allocfail::sweepforked([&](uint64_t n) { return startat(n, &m); });
  EXPECT_TRUE(s.faults.empty()) << s.describe();
  EXPECT_GT(s.runs, 10) << s.describe();
}

}  // namespace
