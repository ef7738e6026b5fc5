// The OCSP request signed in the HSM: SoftHSM2 with the merchant's own keys
// gives the request the validation authority sees from a software session
// (OpenSSL verifies its signature), and a module that fails to sign gives
// 4009 after its own lines.
#include "certstatustest.h"
#include "hsm/hsmtest.h"
#include "support/hsmmerchant.h"
#include "support/storesession.h"
#include "zmr/zmr.h"

using namespace certstatustest;

namespace {

using zmrtest::kHsmPin;
// writeMerchantFiles always uses this merchant password.
constexpr const char* kMerchantPassword = "merchant-secret";

// Builds the pair of key labels from one tag, e.g. "cs-hsm-2048" gives "auth-cs-hsm-2048" and
// "sign-cs-hsm-2048". The same tag must reach both the key import and the set-up, or the session
// would look for labels the token does not hold.
zmrtest::HsmLabels labelsOf(const std::string& tag) { return {.auth = "auth-" + tag, .sign = "sign-" + tag}; }

zmrtest::VaSetup hsmSetup(const std::string& tag, const zmrtest::TestPki& pki, const zmrtest::HsmLabels& labels) {
  // The set-up's layout names the token labels, so the merchant files it writes point the session
  // at keys inside the module.
  return zmrtest::makeVaSetup(tag, pki, true, {}, zmrtest::hsmLayout(pki, labels));
}

TEST(CertStatusHsm, SoftHsmSignsTheRequestsOfBothKeySizes) {
  zmrtest::HsmToken token;
  // One token serves both cases; each case's keys sit under labels of its own tag.
  ASSERT_TRUE(zmrtest::makeHsmToken("cs-hsm", token));
  zmrtest::CertSpec small = zmrtest::merchantAuthSpec();
  // Only the authentication key shrinks to 1024 bits, and with it the request's expected signature
  // algorithm changes to SHA-1.
  small.keyBits = 1024;
  struct Case {
    std::string tag;
    zmrtest::TestPki pki;
    const char* algorithm;
  } cases[] = {
      {"cs-hsm-2048", zmrtest::makePki(2), kSha256WithRsa},
      {"cs-hsm-1024", zmrtest::makeMerchantPki(2, small, zmrtest::merchantSignSpec()), kSha1WithRsa},
  };
  // Both key sets are imported before initialize loads the module, so a single initialize and
  // finalize pair covers the whole loop.
  for (const Case& c : cases) ASSERT_TRUE(zmrtest::importMerchantKeys(token, c.pki, labelsOf(c.tag)));
  ASSERT_EQ(0, zmr::initialize(zmrtest::kSoftHsmModule));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    zmrtest::VaSetup setup = hsmSetup(c.tag, c.pki, labelsOf(c.tag));
    int s = -1;
    // kHsmPin is what makes this an HSM session, in place of the software session that the other
    // request tests open with a null pin.
    ASSERT_EQ(0,
              zmr::opensession(s, setup.merchant.keyfile.c_str(), kMerchantPassword, setup.merchant.properties.c_str(),
                               nullptr, nullptr, nullptr, nullptr, nullptr, kHsmPin, -1))
        << takeError();
    uint64_t context = 0;
    zmr::gethsm_sessioncontext(*zmrtest::sessionState(s), &context);
    // A zero context would mean the request was signed in software, and the test would prove
    // nothing about the module.
    ASSERT_NE(0u, context) << "not an HSM session";
    // Info items belong to the thread, so ones left by an earlier test would change the request's
    // extensions.
    ASSERT_EQ(0, zmr::removeinfoitems(*zmrtest::sessionState(s)));

    // Every extension, over TLS, about the end user.
    for (const auto& [k, v] : zmrtest::Properties{{"operation", "verifySign"},
                                                  {"ocspFormat", "OCSP_RFC6960_COMPATIBLE"},
                                                  {"addsocialno", "true"},
                                                  {"traceId", "hsm"}})
      ASSERT_EQ(0, zmr::setinfoitem(*zmrtest::sessionState(s), k, v));
    // Every item set above applies to this one end-user request.
    Outcome o = call(s, zmrtest::endUserPkcs7(c.pki));
    EXPECT_EQ(0, o.rc) << o.error;
    // Exactly one request reached the validation authority, so index 0 below is the one this call
    // made.
    ASSERT_EQ(1u, setup.va->requests().size());
    zmrtest::VaRequest r = setup.va->requests()[0];
    // The wanted extension comes from addsocialno, billing is always sent, and the RFC 6960 flag
    // appears because the operation is verifySign in that format.
    EXPECT_EQ((std::vector<std::string>{zmrtest::kOidWanted, zmrtest::kOidBilling, zmrtest::kOidRfc6960Flag}),
              checkRequest(r, c.pki, c.pki.endUser.get(), c.algorithm));
    // Only the social entry is listed, because only addsocialno was set.
    EXPECT_EQ("2.999.10.1.16.3.2", r.extension(zmrtest::kOidWanted).value_or(""));
    // The nonce handed back to the caller is the billing extension's own value.
    EXPECT_EQ(r.extension(zmrtest::kOidBilling), o.nonce);
    // With a traceId, the billing text ends with ';' and the trace id, so its last four characters
    // are ";hsm".
    EXPECT_EQ(";hsm", o.nonce.value_or("").substr(o.nonce.value_or("").size() - 4));

    // The merchant's own certificate through the exported function.
    ASSERT_EQ(0, zmr::removeinfoitems(*zmrtest::sessionState(s)));
    char* ocsp = nullptr;
    // The exported function allocates the text it returns, and zmr_free must release it.
    EXPECT_EQ(0, zmr_getowncertstatus(s, &ocsp)) << takeError();
    EXPECT_NE(nullptr, ocsp);
    EXPECT_EQ(0, zmr_free(ocsp));
    ASSERT_EQ(2u, setup.va->requests().size());
    // The second request asks about the merchant's signing certificate and carries no optional
    // extensions.
    EXPECT_EQ(std::vector<std::string>{zmrtest::kOidBilling},
              checkRequest(setup.va->requests()[1], c.pki, c.pki.merchantSign.get(), c.algorithm));
    EXPECT_EQ(0, zmr::closesession(s));
  }
  // This pairs with the initialize on the software module; the session was closed inside the loop.
  zmr::finalize();
}

TEST(CertStatusHsm, AModuleThatCannotSignGives4009) {
  hsmtest::FakeP11 fake;
  ASSERT_NE(nullptr, fake.handle);
  // This is paired with reset(0) at the end of the test.
  fake.reset(1);
  fake.addobject(0, "sign-fake", CKO_PRIVATE_KEY);
  // The labels must match the ones passed to hsmSetup below, or opening the session would fail
  // before signing is ever tried.
  fake.addobject(0, "auth-cs-fake", CKO_PRIVATE_KEY);
  zmrtest::TestPki pki = zmrtest::makePki(2);
  zmrtest::VaSetup setup = hsmSetup("cs-fake", pki, {.auth = "auth-cs-fake", .sign = "sign-fake"});
  ASSERT_EQ(0, zmr::initialize(fake.path.c_str()));
  int s = -1;
  ASSERT_EQ(0, zmr::opensession(s, setup.merchant.keyfile.c_str(), kMerchantPassword, setup.merchant.properties.c_str(),
                                nullptr, nullptr, nullptr, nullptr, nullptr, kHsmPin, -1))
      << takeError();
  // The failure is armed only after opensession succeeded, so only the signing step hits it.
  fake.setrv("C_Sign", CKR_DEVICE_ERROR);
  ASSERT_EQ(0, zmr::setinfoitem(*zmrtest::sessionState(s), "operation", "verifyAuth"));
  Outcome o = call(s, zmrtest::endUserPkcs7(pki));
  EXPECT_EQ(4009, o.rc);
  // rfind with position 0 is a starts-with test, so the module's own lines must come before the
  // library's.
  EXPECT_EQ(0u, o.error.rfind("hsmclient_", 0)) << "the module's lines come first: " << o.error;
  // Both lines are checked in order, the inner signing step's message first and then the caller's.
  EXPECT_NE(std::string::npos,
            o.error.find("getcertstatus_signocsprequest: An error occured signing the data with HSM private keys\n"
                         "getcertstatus_getcertstatus: An error occured trying to sign the ocsp request with the "
                         "merchants own signing certificate.\n"))
      << o.error;
  // Signing happens before anything is sent, so the failed signature leaves the authority with no
  // request.
  EXPECT_TRUE(setup.va->requests().empty());
  EXPECT_EQ("", o.ocsp);
  // The thread's items are cleared so later tests start empty, and then the fake module is torn
  // down after finalize.
  zmr::removeinfoitems(*zmrtest::sessionState(s));
  zmr::finalize();
  fake.reset(0);
}

}  // namespace
