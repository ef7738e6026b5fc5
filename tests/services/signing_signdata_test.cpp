// Detached PKCS#7 signing with software keys: the shape of the SignedData,
// its profiles, the digest rule, and acceptance by openssl cms.
#include <openssl/x509.h>
#include <zmr/zmr.h>

#include "services/items/itemsops.h"
#include "services/signing/signingops.h"
#include "signingtest.h"
#include "support/apitest.h"
#include "tools/pkcs7/pkcs7signatureverify.h"
#include "support/storesession.h"

using namespace signingtest;

namespace {

// Software-key sessions on a library started without a module.
class SignData : public Library {};

// What every SignedData of the library holds, whatever the profile.
void expectShape(PKCS7* p7, const X509* signercert, const EVP_MD* md) {
  // SignedData version 1 whose content type is plain data.
  ASSERT_TRUE(PKCS7_type_is_signed(p7));
  EXPECT_EQ(1, ASN1_INTEGER_get(p7->d.sign->version));
  EXPECT_EQ(NID_pkcs7_data, OBJ_obj2nid(p7->d.sign->contents->type));
  // A null data pointer is how OpenSSL shows detached content: the signed bytes are not inside.
  EXPECT_EQ(nullptr, p7->d.sign->contents->d.data) << "the content must be detached";
  // Exactly one digest algorithm, listed with an explicit ASN.1 NULL parameter rather than an
  // absent one.
  ASSERT_EQ(1, sk_X509_ALGOR_num(p7->d.sign->md_algs));
  const X509_ALGOR* listed = sk_X509_ALGOR_value(p7->d.sign->md_algs, 0);
  EXPECT_EQ(EVP_MD_get_type(md), OBJ_obj2nid(listed->algorithm));
  ASSERT_NE(nullptr, listed->parameter);
  EXPECT_EQ(V_ASN1_NULL, listed->parameter->type);

  // One signer, identified by the issuer name and serial number of signercert.
  ASSERT_EQ(1, sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7)));
  PKCS7_SIGNER_INFO* si = signer(p7);
  EXPECT_EQ(1, ASN1_INTEGER_get(si->version));
  EXPECT_EQ(0, X509_NAME_cmp(si->issuer_and_serial->issuer, X509_get_issuer_name(signercert)));
  EXPECT_EQ(0, ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get0_serialNumber(signercert)));
  EXPECT_EQ(EVP_MD_get_type(md), OBJ_obj2nid(si->digest_alg->algorithm));
  ASSERT_NE(nullptr, si->digest_alg->parameter);
  EXPECT_EQ(V_ASN1_NULL, si->digest_alg->parameter->type);
  // The signature algorithm is rsaEncryption with NULL parameters, the same whichever digest is
  // used.
  EXPECT_EQ(NID_rsaEncryption, OBJ_obj2nid(si->digest_enc_alg->algorithm));
  ASSERT_NE(nullptr, si->digest_enc_alg->parameter);
  EXPECT_EQ(V_ASN1_NULL, si->digest_enc_alg->parameter->type);
}

// The pointers stay owned by p7 and are valid only while p7 lives. They are returned in encoded
// order, which the chain checks rely on.
std::vector<const X509*> certificatesOf(PKCS7* p7) {
  std::vector<const X509*> out;
  for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) out.push_back(sk_X509_value(p7->d.sign->cert, i));
  return out;
}

// Nonce 1 adds the channel attribute, while 0 and 2 do not. PKCS7_ISO320001 drops the signing time
// and swaps kOtherSigningCert for kSigningCertV2. It does so only for the signing role and only
// for that exact value. The key name matches case-insensitively (CMSFORMAT), but a lowercase value
// or a trailing space keeps the default.
TEST_F(SignData, ProfilesFollowCertTypeNonceAndCmsFormat) {
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("signdata-profiles", 2);
  int s = session(m);
  const std::string data = "order 4711: 2 x widget";
  struct Case {
    int certtype;
    int nonce;
    const char* formatkey;  // info item set before signing, if any
    const char* format;
    std::vector<std::string> attributes;
  } cases[] = {
      {0, 1, nullptr, nullptr, {kContentType, kChannel, kSigningTime, kMessageDigest, kOtherSigningCert}},
      {0, 0, nullptr, nullptr, {kContentType, kSigningTime, kMessageDigest, kOtherSigningCert}},
      {0, 2, nullptr, nullptr, {kContentType, kSigningTime, kMessageDigest, kOtherSigningCert}},
      {0, 1, "cmsFormat", "PKCS7_ISO320001", {kContentType, kChannel, kMessageDigest, kSigningCertV2}},
      {0, 0, "CMSFORMAT", "PKCS7_ISO320001", {kContentType, kMessageDigest, kSigningCertV2}},
      {0, 1, "cmsFormat", "pkcs7_iso320001", {kContentType, kChannel, kSigningTime, kMessageDigest, kOtherSigningCert}},
      {0,
       1,
       "cmsFormat",
       "PKCS7_ISO320001 ",
       {kContentType, kChannel, kSigningTime, kMessageDigest, kOtherSigningCert}},
      {1, 1, "cmsFormat", "PKCS7_ISO320001", {kContentType, kChannel, kSigningTime, kMessageDigest, kOtherSigningCert}},
      {1, 0, nullptr, nullptr, {kContentType, kSigningTime, kMessageDigest, kOtherSigningCert}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "certtype " << c.certtype << " nonce " << c.nonce << " format "
                                    << (c.format ? c.format : "-"));
    // Cleared each round so a format set for an earlier case cannot reach this one.
    ASSERT_EQ(0, zmr::removeinfoitems(*zmrtest::sessionState(s)));
    if (c.formatkey != nullptr) {
      ASSERT_EQ(0, zmr::setinfoitem(*zmrtest::sessionState(s), c.formatkey, c.format));
    }
    std::string out;
    ASSERT_EQ(0, zmr::signdata(*zmrtest::sessionState(s), data, out, static_cast<zmr::KeyRole>(c.certtype),
                               static_cast<zmr::ChannelNonce>(c.nonce)))
        << takeError();
    // The base64 output is one line with no CR or LF.
    EXPECT_EQ(std::string::npos, out.find_first_of("\r\n"));
    zmr::Pkcs7Ptr p7 = parse(out);
    ASSERT_TRUE(p7);
    const zmrtest::TestCert& cert = c.certtype == 0 ? m.pki.merchantSign : m.pki.merchantAuth;
    expectShape(p7.get(), cert.get(), EVP_sha256());
    PKCS7_SIGNER_INFO* si = signer(p7.get());
    EXPECT_EQ(c.attributes, attributeOids(si));
    // octets wraps the 32-byte SHA-256 in a DER OCTET STRING: tag 0x04, length 0x20, then the
    // digest, 34 bytes in all.
    EXPECT_EQ(octets(digestOf(EVP_sha256(), data)), attributeDer(si, kMessageDigest));
    // attributes.back() is whichever signing-certificate attribute this profile uses; both forms
    // must carry the same value.
    EXPECT_EQ(signingCertValue(cert.get()), attributeDer(si, c.attributes.back()));
    if (c.nonce == 1) {
      EXPECT_EQ(octets("ZMR Channel"), attributeDer(si, kChannel));
    }
    std::string time = attributeDer(si, kSigningTime);
    // Absent in the ISO profile. When present, the first byte is the UTCTime tag rather than
    // GeneralizedTime.
    if (!time.empty()) {
      EXPECT_EQ(V_ASN1_UTCTIME, time[0]);
    }
    // Signer first, then the issuing CA; the self-signed root stays out.
    std::vector<const X509*> certs = certificatesOf(p7.get());
    // With makeMerchantFiles(..., 2) this means signer plus one CA.
    ASSERT_EQ(2u, certs.size());
    EXPECT_EQ(0, X509_cmp(certs[0], cert.get()));
    EXPECT_EQ(0, X509_cmp(certs[1], m.pki.ca.get()));

    std::string log;
    EXPECT_TRUE(zmrtest::cmsVerifies(out, data, {m.pki.root.get()}, &log)) << log;
    // The library's own check reads the signing-certificate layout back.
    EXPECT_EQ(0,
              zmr::pkcs7signatureverify(p7.get(), si, cert.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                        data.size(), zmr::DataIs::content))
        << takeError();
  }
  std::string out;
  ASSERT_EQ(0, zmr::signdata(*zmrtest::sessionState(s), data, out, zmr::KeyRole::signing, zmr::ChannelNonce::with));
  // One byte appended to the detached content must make verification fail.
  EXPECT_FALSE(zmrtest::cmsVerifies(out, data + ".", {m.pki.root.get()})) << "the verifier must see the content";
}

TEST_F(SignData, EmptyDataIsSignedToo) {
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("signdata-empty", 1);
  int s = session(m);
  std::string out;
  // The pointer-and-length overload with nullptr and 0 must still sign. The message digest is then
  // the SHA-256 of zero bytes.
  ASSERT_EQ(0,
            zmr::signdata(*zmrtest::sessionState(s), nullptr, 0, out, zmr::KeyRole::signing, zmr::ChannelNonce::with))
      << takeError();
  zmr::Pkcs7Ptr p7 = parse(out);
  ASSERT_TRUE(p7);
  EXPECT_EQ(octets(digestOf(EVP_sha256(), "")), attributeDer(signer(p7.get()), kMessageDigest));
  std::string log;
  EXPECT_TRUE(zmrtest::cmsVerifies(out, "", {m.pki.root.get()}, &log)) << log;
}

// A 1024-bit authentication key moves both roles to SHA-1 for the message digest and the
// SignedData algorithms. The signing-certificate attribute stays a SHA-256 hash of the
// certificate.
TEST_F(SignData, ThousandTwentyFourBitAuthenticationKeyGivesSha1ButSha256CertificateHash) {
  zmrtest::CertSpec auth = zmrtest::merchantAuthSpec();
  auth.keyBits = 1024;
  zmrtest::MerchantFiles m =
      zmrtest::writeMerchantFiles("signdata-1024", zmrtest::makeMerchantPki(2, auth, zmrtest::merchantSignSpec()));
  int s = session(m);
  const std::string data = "small key merchant";
  for (int certtype : {0, 1}) {
    SCOPED_TRACE(certtype);
    const zmrtest::TestCert& cert = certtype == 0 ? m.pki.merchantSign : m.pki.merchantAuth;
    std::string out;
    ASSERT_EQ(0, zmr::signdata(*zmrtest::sessionState(s), data, out, static_cast<zmr::KeyRole>(certtype),
                               zmr::ChannelNonce::with))
        << takeError();
    zmr::Pkcs7Ptr p7 = parse(out);
    ASSERT_TRUE(p7);
    expectShape(p7.get(), cert.get(), EVP_sha1());
    PKCS7_SIGNER_INFO* si = signer(p7.get());
    EXPECT_EQ(octets(digestOf(EVP_sha1(), data)), attributeDer(si, kMessageDigest));
    EXPECT_EQ(signingCertValue(cert.get()), attributeDer(si, kOtherSigningCert));
    std::string log;
    EXPECT_TRUE(zmrtest::cmsVerifies(out, data, {m.pki.root.get()}, &log)) << log;
  }
}

TEST_F(SignData, ChainOfSelfSignedCertificatesOnlyLeavesTheSignerAlone) {
  zmrtest::TestPki pki = zmrtest::makePki(3);
  zmrtest::MerchantFiles m = zmrtest::writeMerchantFiles(
      "signdata-rootonly", pki, [](zmrtest::KeyFileSpec& spec) { spec.safes.pop_back(); });  // no issuing CA
  int s = session(m);
  std::string out;
  ASSERT_EQ(0, zmr::signdata(*zmrtest::sessionState(s), "x", out, zmr::KeyRole::signing, zmr::ChannelNonce::with))
      << takeError();
  zmr::Pkcs7Ptr p7 = parse(out);
  ASSERT_TRUE(p7);
  std::vector<const X509*> certs = certificatesOf(p7.get());
  ASSERT_EQ(1u, certs.size());
  EXPECT_EQ(0, X509_cmp(certs[0], pki.merchantSign.get()));
}

// The cases cover certtypes 2 and -1, which are not roles. The sign-only file fails on the missing
// authentication certificate (2043). The EC signing key fails at EVP_SignFinal (4007). Session 999
// is not open (2009).
TEST_F(SignData, FailuresGiveTheirCodeLineAndNoOutput) {
  zmrtest::MerchantFiles normal = zmrtest::makeMerchantFiles("signdata-failures", 2);
  // A sign-only key file: no authentication pair, so SHA-256 and no auth cert.
  zmrtest::MerchantFiles signonly =
      zmrtest::writeMerchantFiles("signdata-signonly", zmrtest::makePki(2), zmrtest::dropAuthenticationPair);
  zmrtest::CertSpec ec = zmrtest::merchantSignSpec();
  ec.keyType = "ec";
  zmrtest::MerchantFiles eckey =
      zmrtest::writeMerchantFiles("signdata-ec", zmrtest::makeMerchantPki(2, zmrtest::merchantAuthSpec(), ec));
  int a = session(normal), b = session(signonly), c = session(eckey);
  struct Case {
    int session;
    int certtype;
    int code;
    const char* line;
  } cases[] = {
      {a, 2, 4001, "signdata_signdata: The requested certificate type is neither SIGNING nor AUTHENTICATION\n"},
      {a, -1, 4001, "signdata_signdata: The requested certificate type is neither SIGNING nor AUTHENTICATION\n"},
      {b, 1, 2043,
       "signdata_signdata: An error occured trying to get the merchants auth certificate from sessionstore\n"},
      {c, 0, 4007, "signdata_signdata: An error occured calling EVP_SignFinal\n"},
      {999, 0, 2009, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "session " << k.session << " certtype " << k.certtype);
    // A known line is put in place first, so each case can tell whether the call replaced the
    // recent error or left it.
    zmr::setlasterror("stale line\n");
    std::string out = "previous";
    int rc = -1;
    if (k.session == 999) {
      // Only the export takes a number: a closed one stops there.
      char* text = nullptr;
      // The exported C function is called with the length 4 of "data"; the text it returns is
      // taken into out.
      rc = zmr_signdata(k.session, reinterpret_cast<const unsigned char*>("data"), 4, &text);
      out = zmrtest::take(text);
    } else {
      rc = zmr::signdata(*zmrtest::sessionState(k.session), "data", out, static_cast<zmr::KeyRole>(k.certtype),
                         zmr::ChannelNonce::with);
    }
    EXPECT_EQ(k.code, rc);
    EXPECT_EQ("", out);
    std::string error = takeError();
    if (k.code == 2009) {
      // For 2009 the stale line must survive untouched, so the expected line in the table is
      // empty.
      EXPECT_EQ("stale line\n", error) << "an invalid session must not touch the recent error";
    } else {
      EXPECT_EQ(k.line, error);
    }
  }
  // The sign-only merchant still signs with its signing key, with SHA-256.
  std::string out;
  ASSERT_EQ(0, zmr::signdata(*zmrtest::sessionState(b), "data", out, zmr::KeyRole::signing, zmr::ChannelNonce::with))
      << takeError();
  zmr::Pkcs7Ptr p7 = parse(out);
  ASSERT_TRUE(p7);
  // Without an authentication pair the digest is SHA-256, as for a 2048-bit authentication key.
  expectShape(p7.get(), signonly.pki.merchantSign.get(), EVP_sha256());
}

}  // namespace
