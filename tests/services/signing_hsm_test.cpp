// Signing in the HSM (SoftHSM2) with the very keys of the key file: the
// signatures must be the software ones byte for byte, and real tools must
// accept them.
#include "services/items/itemsops.h"
#include "services/signing/signingops.h"
#include "signingtest.h"
#include "store/sessionstore.h"
#include "support/storesession.h"
#include "support/hsmmerchant.h"

using namespace signingtest;

namespace {

constexpr const char* kPin = zmrtest::kHsmPin;

class HsmSigning : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(zmrtest::makeHsmToken("signing-hsm", token)); }
  void TearDown() override { zmr::finalize(); }

  // Puts the merchant's keys into the token under labels ending in tag and
  // writes a key file of each kind.
  void addMerchant(const std::string& tag, const zmrtest::TestPki& pki, zmrtest::MerchantFiles& software,
                   zmrtest::MerchantFiles& hardware) {
    ASSERT_TRUE(zmrtest::addHsmMerchant(token, "signing-hw-" + tag, pki, hardware,
                                        {.auth = "auth-" + tag, .sign = "sign-" + tag}));
    software = zmrtest::writeMerchantFiles("signing-sw-" + tag, pki);
  }
  void start() { ASSERT_EQ(0, zmr::initialize(zmrtest::kSoftHsmModule)); }

  zmrtest::HsmToken token;
};

// Two merchants share one flow. The first uses the default 2048-bit keys and is checked with
// SHA-256. The second has a 1024-bit authentication key and is checked with SHA-1 for both roles.
// Each merchant gets a software session and a token session over the same key pairs.
TEST_F(HsmSigning, SameKeyGivesTheSameBytesAsSoftware) {
  zmrtest::CertSpec smallauth = zmrtest::merchantAuthSpec();
  smallauth.keyBits = 1024;
  struct Case {
    std::string tag;
    zmrtest::TestPki pki;
    const char* digest;
  } cases[] = {
      {"2048", zmrtest::makePki(2), "sha256"},
      {"1024", zmrtest::makeMerchantPki(2, smallauth, zmrtest::merchantSignSpec()), "sha1"},
  };
  zmrtest::MerchantFiles sw[2], hw[2];
  // Every merchant is put into the token before start(), so the module is loaded once, with all
  // keys already present; sw[i] and hw[i] line up with cases[i].
  for (int i = 0; i < 2; ++i) addMerchant(cases[i].tag, cases[i].pki, sw[i], hw[i]);
  start();
  // PKCS#1 v1.5 RSA signatures and SignedData without signing time depend only on key and data.
  // That is why the outputs are compared as whole strings.
  const std::string data = "pay 100 to account 1234.56.78903";
  for (int i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.tag);
    int soft = -1, hard = -1;
    ASSERT_EQ(0, open(sw[i], soft)) << takeError();
    ASSERT_EQ(0, open(hw[i], hard, kPin)) << takeError();
    uint64_t context = 0;
    // A zero context means the hardware key file opened as a plain software session. The
    // comparisons below would then be software against software, so the test stops here.
    zmr::gethsm_sessioncontext(*zmrtest::sessionState(hard), &context);
    ASSERT_NE(0u, context) << "not an HSM session";

    // Without signing time a SignedData is deterministic.
    ASSERT_EQ(0, zmr::setinfoitem(*zmrtest::sessionState(soft), "cmsFormat", "PKCS7_ISO320001"));
    for (int nonce : {0, 1}) {
      std::string a, b;
      ASSERT_EQ(0, zmr::signdata(*zmrtest::sessionState(soft), data, a, zmr::KeyRole::signing,
                                 static_cast<zmr::ChannelNonce>(nonce)))
          << takeError();
      ASSERT_EQ(0, zmr::signdata(*zmrtest::sessionState(hard), data, b, zmr::KeyRole::signing,
                                 static_cast<zmr::ChannelNonce>(nonce)))
          << takeError();
      EXPECT_EQ(a, b) << "nonce " << nonce;
    }
    // Clears the format item so the later signdata calls fall back to the default profile, whose
    // signing time makes each output differ; those are verified rather than compared.
    ASSERT_EQ(0, zmr::removeinfoitems(*zmrtest::sessionState(soft)));
    // certtype 0 is the signing role and 1 the authentication role, so cert is the certificate
    // whose key the signature must match.
    for (int certtype : {0, 1}) {
      SCOPED_TRACE(certtype);
      const zmrtest::TestCert& cert = certtype == 0 ? c.pki.merchantSign : c.pki.merchantAuth;
      std::string a, b, log;
      ASSERT_EQ(0, zmr::signdatap1(*zmrtest::sessionState(soft), data, a, static_cast<zmr::KeyRole>(certtype)))
          << takeError();
      ASSERT_EQ(0, zmr::signdatap1(*zmrtest::sessionState(hard), data, b, static_cast<zmr::KeyRole>(certtype)))
          << takeError();
      EXPECT_EQ(a, b);
      // pkeyutl takes the case's digest, so the 1024-bit merchant's authentication signature is
      // checked as SHA-1.
      EXPECT_TRUE(zmrtest::pkeyutlVerifies(b, data, cert.get(), c.digest, &log)) << log;
      // The default profile, with signing time, made in the HSM.
      ASSERT_EQ(0, zmr::signdata(*zmrtest::sessionState(hard), data, b, static_cast<zmr::KeyRole>(certtype),
                                 zmr::ChannelNonce::with))
          << takeError();
      EXPECT_TRUE(zmrtest::cmsVerifies(b, data, {c.pki.root.get()}, &log)) << log;
      zmr::Pkcs7Ptr p7 = parse(b);
      ASSERT_TRUE(p7);
      // The signing-certificate attribute is expected to carry the SHA-256 hash of the signer
      // certificate even for the SHA-1 merchant.
      EXPECT_EQ(signingCertValue(cert.get()), attributeDer(signer(p7.get()), kOtherSigningCert));
    }
    std::string a, b;
    // days is an out value of createxmldsig; it is not checked here.
    int days = 0;
    const std::string order = "<order><sum>100</sum></order>";
    ASSERT_EQ(0, zmr::createxmldsig(*zmrtest::sessionState(soft), order, a, days)) << takeError();
    ASSERT_EQ(0, zmr::createxmldsig(*zmrtest::sessionState(hard), order, b, days)) << takeError();
    EXPECT_EQ(a, b);
    std::string log;
    // The root is trusted and the CA is given as an untrusted intermediate, so xmlsec must build
    // the chain itself.
    EXPECT_TRUE(zmrtest::xmlsecVerifies(b, {c.pki.root.get()}, {c.pki.ca.get()}, &log)) << log;
  }
}

// The authentication key is left out of the token (authInToken false, label that nothing carries),
// while the signing key is stored, so one session shows both a failing and a working role.
TEST_F(HsmSigning, KeyMissingFromTheTokenFailsAfterTheModulesLines) {
  zmrtest::TestPki pki = zmrtest::makePki(2);
  zmrtest::MerchantFiles hw;
  ASSERT_TRUE(zmrtest::addHsmMerchant(token, "signing-hw-missing", pki, hw,
                                      {.auth = "no-such-label", .sign = "sign-missing", .authInToken = false}));
  start();
  int s = -1;
  ASSERT_EQ(0, open(hw, s, kPin)) << takeError();
  struct Case {
    bool pkcs1;
    int certtype;
    int code;
    const char* last;
  } cases[] = {
      {false, 1, 4009, "signdata_signdata: An error occured signing the data with HSM private keys\n"},
      {true, 1, 4009, "signdatap1_signdatap1: An error occured signing the data with HSM private keys\n"},
      {false, 2, 4001, "signdata_signdata: The requested certificate type is neither SIGNING nor AUTHENTICATION\n"},
      {true, 2, 29007,
       "signdatap1_signdatap1: The requested certificate type is neither signing nor authentication.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pkcs1 << " " << c.certtype);
    std::string out;
    int rc = c.pkcs1 ? zmr::signdatap1(*zmrtest::sessionState(s), "data", out, static_cast<zmr::KeyRole>(c.certtype))
                     : zmr::signdata(*zmrtest::sessionState(s), "data", out, static_cast<zmr::KeyRole>(c.certtype),
                                     zmr::ChannelNonce::with);
    EXPECT_EQ(c.code, rc);
    // A failed call leaves out empty.
    EXPECT_EQ("", out);
    std::string error = takeError();
    // Checked first because error.size() - last.size() would wrap around as size_t. substr would
    // then throw instead of reporting a mismatch.
    ASSERT_GE(error.size(), std::string(c.last).size());
    EXPECT_EQ(c.last, error.substr(error.size() - std::string(c.last).size())) << error;
    if (c.code == 4009) {
      // rfind with position 0 only tests for a prefix. The module's own lines must precede the
      // library's closing line.
      EXPECT_EQ(0u, error.rfind("hsmclient_", 0)) << "the module's lines come first: " << error;
    } else {
      // For a rejected role the whole error is exactly that one line.
      EXPECT_EQ(c.last, error);
    }
  }
  // The signing key is there: signing still works.
  std::string out;
  EXPECT_EQ(0, zmr::signdata(*zmrtest::sessionState(s), "data", out, zmr::KeyRole::signing, zmr::ChannelNonce::with))
      << takeError();
}

}  // namespace
