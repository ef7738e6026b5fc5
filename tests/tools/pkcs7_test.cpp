// PKCS#7 readers and the SignerInfo check, over the fixture factory's
// signatures and over signatures made by `openssl cms`.

#include <gtest/gtest.h>

#include <functional>

#include "store/setup.h"
#include "store/threadstore.h"
#include "support/fixtures.h"
#include "support/tempdir.h"
#include "tools/codecs/base64.h"
#include "tools/der/findobject.h"
#include "tools/pkcs7/check_signed_attribute.h"
#include "tools/pkcs7/createhashforpkcs1.h"
#include "tools/pkcs7/getpkcs7policyoid.h"
#include "tools/pkcs7/getpkcs7signercert.h"
#include "tools/pkcs7/getpkcs7signerhashalgorithm.h"
#include "tools/pkcs7/parsepkcs7.h"
#include "tools/pkcs7/pkcs7_has_signingtime.h"
#include "tools/pkcs7/pkcs7signatureverify.h"

namespace zmr {
namespace {

using zmrtest::Pkcs7SignerSpec;
using zmrtest::Pkcs7Spec;
using zmrtest::SigningCertAttribute;
namespace der = zmrtest::der;

// Returns the last error text the library recorded, or an empty string when none is set. The tests
// rely on a read leaving nothing behind for the next one: the check that the signing-time probe
// reports nothing depends on it.
std::string takeError() {
  std::optional<std::string> e;
  getlasterror(e);
  return e.value_or("");
}

// Base64-encodes raw bytes so that hand-built DER can be passed to the readers that take base64
// text.
std::string b64(const std::string& bytes) {
  return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// An unset signer digest stands for SHA-256, the digest the factory uses by default; the "sha256"
// case shows this, since it passes an unedited spec and reads back SHA-256. It is used to hash the
// content the same way the signer did when a case hands the verifier a ready digest.
const EVP_MD* orDefault(const EVP_MD* md) { return md != nullptr ? md : EVP_sha256(); }

class Pkcs7Tools : public ::testing::Test {
 protected:
  // The PKI is built once and shared by every test in the suite through a raw pointer that
  // TearDownTestSuite deletes. Certificates taken from it must not be kept beyond the suite.
  static void SetUpTestSuite() {
    ASSERT_EQ(initstructures(), 0);
    pki = new zmrtest::TestPki(zmrtest::makePki(2));
  }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  // Drops any error left by an earlier test so each test's first read sees only its own calls.
  void SetUp() override { takeError(); }
  static zmrtest::TestPki* pki;
};
zmrtest::TestPki* Pkcs7Tools::pki = nullptr;

TEST_F(Pkcs7Tools, FindObjectWalksTheEncodingWithinBounds) {
  struct Case {
    const char* name;
    std::string der;
    unsigned char tag;
    long expected;  // offset, -1 for none
  };
  // With tag and length the OID element is 11 bytes, which fixes the offsets below.
  const std::string sha256 = der::oid("2.16.840.1.101.3.4.2.1");  // 9 content bytes
  // Offsets follow from the header sizes. In "over a whole OID" the OID occupies offsets 2 to 12,
  // so the OCTET STRING is at 13; the OID's content is stepped over as a whole rather than scanned
  // for the tag. In "over a long-form length" the 200-byte OCTET STRING pushes both lengths past
  // 127, so each header is 3 bytes and the OID lands at 3 + 3 + 200 = 206. A cut-off header, a
  // length past the buffer or past its parent, an indefinite length, or a SET or OCTET STRING to
  // descend into all yield null.
  const Case cases[] = {
      {"into nested sequences", der::seq(der::seq(sha256)), 6, 4},
      {"over a whole OID", der::seq(sha256 + der::octets("h")), 4, 13},
      {"over a short INTEGER", der::seq(der::tlv(0x02, "\x04") + der::octets("h")), 4, 5},
      {"over a long-form length", der::seq(der::octets(std::string(200, '\x06')) + sha256), 6, 206},
      {"not into a SET", der::set(sha256), 6, -1},
      {"not into an OCTET STRING", der::octets(sha256), 6, -1},
      {"truncated header", std::string("\x30\x05\x06", 3), 4, -1},
      {"length past the end", std::string("\x30\x82\xff\xff\x06\x01\x00", 7), 6, -1},
      {"child past its parent", std::string("\x30\x02\x04\x05\x06\x01\x00", 7), 6, -1},
      {"indefinite length", std::string("\x30\x80\x06\x01\x00\x00\x00", 7), 6, -1},
      {"match whose length runs out", std::string("\x30\x03\x04\x05\x00", 5), 4, -1},
      {"empty", std::string(), 6, -1},
  };
  for (const Case& c : cases) {
    const auto* buf = reinterpret_cast<const unsigned char*>(c.der.data());
    const unsigned char* found = findObject(c.tag, buf, c.der.size());
    // A null result maps to -1; otherwise the distance from the buffer start gives the offset of
    // the matching tag byte.
    EXPECT_EQ(found == nullptr ? -1L : static_cast<long>(found - buf), c.expected) << c.name;
  }
}

TEST_F(Pkcs7Tools, CreateHashForPkcs1BuildsTheDigestInfo) {
  const std::string sha1Prefix("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);
  const std::string sha256Prefix("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
  const std::string data = "data to sign";
  struct Case {
    int64_t bits;
    std::string expected;
  };
  // Each expected value is a fixed DigestInfo prefix followed by the raw digest of the data. Only
  // a size of exactly 1024 bits selects SHA-1; 2048, 0 and 1023 all select SHA-256.
  const Case cases[] = {
      {1024, sha1Prefix + zmrtest::digestOf(EVP_sha1(), data)},
      {2048, sha256Prefix + zmrtest::digestOf(EVP_sha256(), data)},
      {0, sha256Prefix + zmrtest::digestOf(EVP_sha256(), data)},
      {1023, sha256Prefix + zmrtest::digestOf(EVP_sha256(), data)},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> out;
    ASSERT_EQ(createhashforpkcs1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, c.bits), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.expected) << c.bits;
  }
  std::vector<unsigned char> empty;
  // A null pointer with length zero is accepted and hashed as empty input.
  ASSERT_EQ(createhashforpkcs1(nullptr, 0, empty, 2048), 0);
  EXPECT_EQ(std::string(empty.begin(), empty.end()), sha256Prefix + zmrtest::digestOf(EVP_sha256(), ""));
}

TEST_F(Pkcs7Tools, ChannelAttributeCases) {
  // Builds base64 for an end-user signature whose first signer carries the channel value, then
  // lets each case alter that signer before encoding.
  auto withChannel = [&](std::function<void(Pkcs7SignerSpec&)> edit) {
    Pkcs7Spec spec = zmrtest::pkcs7For(pki->endUser);
    spec.signers[0].channel = "ZMR Channel";
    edit(spec.signers[0]);
    return zmrtest::makePkcs7Base64(spec);
  };
  // Two signers where only the second carries the attribute, so the lookup has to go past the
  // first SignerInfo.
  Pkcs7Spec two = zmrtest::pkcs7For(pki->merchantSign);
  two.signers.push_back(two.signers[0]);
  two.signers[1].cert = &pki->endUser;
  two.signers[1].channel = "ZMR Channel";
  // Plain DER of a valid signature. One byte is appended to it below to show that bytes after the
  // structure make parsing fail.
  std::string valid = zmrtest::makePkcs7Der(zmrtest::pkcs7For(pki->endUser));
  // A SignedData with its signer list emptied, so it has no SignerInfo at all.
  Pkcs7Spec none = zmrtest::pkcs7For(pki->endUser);
  none.signers.clear();

  struct Case {
    const char* name;
    std::string input;
    int code;
    const char* line;
  };
  // Each failing stage has its own code. Undecodable base64 gives 21002. DER that fails to parse
  // or leaves trailing bytes gives 12009. Content that is not signed data gives 12010, no
  // SignerInfo gives 12011, and no attribute gives 12012. A value encoded as UTF8String gives
  // 12013. Any other difference in the value, longer, shorter or with an embedded NUL, gives
  // 12014.
  const Case cases[] = {
      {"exact value", withChannel([](auto&) {}), 0, ""},
      {"second signer carries it", zmrtest::makePkcs7Base64(two), 0, ""},
      {"more characters", withChannel([](auto& s) { s.channel = "ZMR Channel2"; }), 12014, "correct value"},
      {"NUL inside", withChannel([](auto& s) { s.channel = std::string("ZMR Channel\0x", 13); }), 12014,
       "correct value"},
      {"shorter", withChannel([](auto& s) { s.channel = "ZMR Chann"; }), 12014, "correct value"},
      {"UTF8String value", withChannel([](auto& s) { s.channelValueDer = der::utf8("ZMR Channel"); }), 12013,
       "does not contain the ZMR Channel signed attribute"},
      {"absent", withChannel([](auto& s) { s.channel.reset(); }), 12012, "Did not find the required"},
      {"no SignerInfo", zmrtest::makePkcs7Base64(none), 12011, "No signers information"},
      {"type data", b64(der::seq(der::oid("1.2.840.113549.1.7.1") + der::tlv(0xa0, der::octets("x")))), 12010,
       "is not signed"},
      {"not DER", b64("not a pkcs7 at all"), 12009, "to an pkcs7 structure"},
      {"trailing bytes", b64(valid + "x"), 12009, "to an pkcs7 structure"},
      {"not base64", "@@@@", 21002, "base64 decode the pkcs7 input"},
  };
  for (const Case& c : cases) {
    // The attribute is looked up under NID_pkcs9_randomNonce. Every failure message carries the
    // function prefix plus the case's phrase. On success the error is still read, so nothing
    // carries into the next case.
    EXPECT_EQ(check_signed_attribute(c.input, NID_pkcs9_randomNonce), c.code) << c.name;
    std::string err = takeError();
    if (c.code != 0) {
      EXPECT_NE(err.find("pkcs7tools_get_signed_attribute: "), std::string::npos) << c.name;
      EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    }
  }
}

TEST_F(Pkcs7Tools, SignerDigestAlgorithmAndSigningTime) {
  struct Case {
    const char* name;
    std::function<void(Pkcs7SignerSpec&)> edit;
    int algorithmCode;  // code of getpkcs7signerhashalgorithm
    SignerHash algorithm;
    int hasSigningTime;
  };
  // The algorithm reader recognises SHA-256, SHA-1 and MD5 and answers 12001 for SHA-512. The
  // signing-time probe returns 1 only for the signing time the factory writes by default. It
  // returns 0 when that attribute is dropped, when it is encoded as GeneralizedTime, and when
  // there are no signed attributes at all.
  const Case cases[] = {
      {"sha256", [](auto&) {}, 0, SignerHash::sha256, 1},
      {"sha1", [](auto& s) { s.digest = EVP_sha1(); }, 0, SignerHash::sha1, 1},
      {"md5", [](auto& s) { s.digest = EVP_md5(); }, 0, SignerHash::md5, 1},
      {"sha512", [](auto& s) { s.digest = EVP_sha512(); }, 12001, static_cast<SignerHash>(-1), 1},
      {"no signing time", [](auto& s) { s.signingTime = false; }, 0, SignerHash::sha256, 0},
      {"GeneralizedTime signing time", [](auto& s) { s.signingTimeDer = der::generalizedTime("20270203140509Z"); }, 0,
       SignerHash::sha256, 0},
      {"no signed attributes", [](auto& s) { s.signedAttributes = false; }, 0, SignerHash::sha256, 0},
  };
  for (const Case& c : cases) {
    Pkcs7Spec spec = zmrtest::pkcs7For(pki->endUser);
    c.edit(spec.signers[0]);
    std::string p7 = zmrtest::makePkcs7Base64(spec);
    // Starts from a value outside the enum so a successful call visibly overwrites it.
    SignerHash algorithm = static_cast<SignerHash>(-1);
    EXPECT_EQ(getpkcs7signerhashalgorithm(p7, algorithm), c.algorithmCode) << c.name;
    if (c.algorithmCode == 0) {
      EXPECT_EQ(algorithm, c.algorithm) << c.name;
    }
    // Drops the message a failing algorithm lookup leaves, as in the SHA-512 case, before the
    // probe runs.
    takeError();
    EXPECT_EQ(pkcs7_has_signingtime(p7), c.hasSigningTime) << c.name;
  }
  SignerHash algorithm = static_cast<SignerHash>(-1);
  // Valid base64 that is not PKCS#7 gives 5001, a different code from the 12001 of an unsupported
  // algorithm.
  EXPECT_EQ(getpkcs7signerhashalgorithm(b64("garbage"), algorithm), 5001);
  EXPECT_NE(takeError().find("pkcs7tools_getpkcs7signerhashalgorithm: An error occured trying to parse"),
            std::string::npos);
  // The signing-time probe never reports.
  EXPECT_EQ(pkcs7_has_signingtime("@@@"), 0);
  // Neither bad base64 nor bad DER makes the probe record a message, as the empty read that
  // follows confirms.
  EXPECT_EQ(pkcs7_has_signingtime(b64("garbage")), 0);
  EXPECT_EQ(takeError(), "");
}

TEST_F(Pkcs7Tools, SignerIssuerAndPolicy) {
  Pkcs7Spec spec = zmrtest::pkcs7For(pki->endUser);
  // Root and issuing CA travel in the certificate set next to the signer's own certificate.
  spec.extraCerts = {pki->root.get(), pki->ca.get()};
  zmr::Pkcs7Ptr p7 = zmrtest::makePkcs7(spec);
  X509* signer = nullptr;
  X509* issuer = nullptr;
  // The two certificate readers take a parsed structure and fill a raw X509 pointer, while the
  // policy reader takes base64 text.
  ASSERT_EQ(getpkcs7signercert(p7.get(), signer), 0);
  EXPECT_EQ(X509_cmp(signer, pki->endUser.get()), 0);
  // Although the root is carried too, the issuer found is the issuing CA.
  ASSERT_EQ(getpkcs7issuercert(p7.get(), issuer), 0);
  EXPECT_EQ(X509_cmp(issuer, pki->ca.get()), 0);
  std::string policy;
  EXPECT_EQ(getpkcs7policyoid(zmrtest::makePkcs7Base64(spec), policy), 0);
  EXPECT_EQ(policy, zmrtest::kPolicyPersonal);

  // Without the issuer's certificate.
  spec.extraCerts.clear();
  // With the extra certificates gone, only the signer's certificate is carried, so the issuer
  // lookup fails with 12001.
  p7 = zmrtest::makePkcs7(spec);
  EXPECT_EQ(getpkcs7issuercert(p7.get(), issuer), 12001);
  EXPECT_NE(takeError().find("pkcs7tools_getpkcs7issuercert: Did not find the certificate for the issuer"),
            std::string::npos);
  // Without the signer's certificate.
  spec.includeSignerCerts = false;
  // Only the CA is carried now. The issuer reader fails at its earlier step of finding the signer,
  // so its message names that step; the policy reader fails the same way.
  spec.extraCerts = {pki->ca.get()};
  p7 = zmrtest::makePkcs7(spec);
  EXPECT_EQ(getpkcs7signercert(p7.get(), signer), 12001);
  // Compared in full, including the trailing newline the library appends.
  EXPECT_EQ(takeError(), "pkcs7tools_getpkcs7signercert: Did not find signing certificate in pkcs7.\n");
  EXPECT_EQ(getpkcs7issuercert(p7.get(), issuer), 12001);
  EXPECT_NE(takeError().find("pkcs7tools_getpkcs7issuercert: An error occured retrieving the signing certificate"),
            std::string::npos);
  EXPECT_EQ(getpkcs7policyoid(zmrtest::makePkcs7Base64(spec), policy), 12001);
  EXPECT_NE(takeError().find("pkcs7tools_getpkcs7policyoid: An error occured trying to get the X509 certificate"),
            std::string::npos);
}

// What the check is given besides the SignerInfo.
enum class Given { content, otherData, digest, longDigest };

TEST_F(Pkcs7Tools, SignatureVerifyCases) {
  const std::string content = "signed content";
  // The 32-byte SHA-256 digest of the content. It serves both as the digest handed to the verifier
  // and as the tail of the hand-made blocks.
  const std::string digest = zmrtest::digestOf(EVP_sha256(), content);
  EVP_PKEY* key = pki->endUser.key.get();
  // The size in bytes of an RSA signature from this key. Every raw block below must fill it
  // exactly.
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key));
  // A block that merely ends in the digest, without PKCS#1 padding.
  const std::string forged =
      zmrtest::rsaRawSign(key, std::string(1, '\0') + std::string(modulus - 1 - 32, '\x5a') + digest);
  // Correct padding, but a DigestInfo naming SHA-512 around the SHA-256 digest.
  const std::string wrongInfo =
      std::string("\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x20", 19) + digest;
  // The block is 00 01, then 0xff filler, then 00, then the 51-byte DigestInfo (19 + 32). With a
  // 256-byte key that is 2 + 202 + 1 + 51 = 256 bytes. In the same way, the forged block above is
  // 1 + 223 + 32 = 256 bytes.
  const std::string wrongAlgorithm =
      zmrtest::rsaRawSign(key, std::string("\x00\x01", 2) + std::string(modulus - 3 - wrongInfo.size(), '\xff') +
                                   std::string(1, '\0') + wrongInfo);
  auto noAttributes = [](Pkcs7SignerSpec& s) { s.signedAttributes = false; };

  struct Case {
    const char* name;
    std::function<void(Pkcs7Spec&, Pkcs7SignerSpec&)> edit;
    Given given;
    int code;
    const char* line;
  };
  // 5007 covers both an unsupported algorithm and a signature that fails the RSA check. 12002
  // means messageDigest is missing, and 12003 means its value or length differs. 12005 means a
  // given digest is over 64 bytes while signed attributes exist. 12016 means the
  // signing-certificate hash OID differs from SHA-256 even by a prefix or an extra arc, and 12018
  // means the hash does not match the certificate. Without signed attributes, a 65-byte digest is
  // not flagged as too large but fails the signature. A certificate hash mismatch is reported
  // before the length check.
  const Case cases[] = {
      {"detached sha256", [](auto&, auto&) {}, Given::content, 0, ""},
      {"attached", [](auto& p, auto&) { p.detached = false; }, Given::content, 0, ""},
      {"sha1", [](auto&, auto& s) { s.digest = EVP_sha1(); }, Given::content, 0, ""},
      {"md5", [](auto&, auto& s) { s.digest = EVP_md5(); }, Given::content, 0, ""},
      {"sha512", [](auto&, auto& s) { s.digest = EVP_sha512(); }, Given::content, 5007, "algorithm is not supported"},
      {"no signing time", [](auto&, auto& s) { s.signingTime = false; }, Given::content, 0, ""},
      {"with channel", [](auto&, auto& s) { s.channel = "ZMR Channel"; }, Given::content, 0, ""},
      {"ISO profile attribute only", [](auto&, auto& s) { s.signingCert = SigningCertAttribute::v2; }, Given::content,
       0, ""},
      {"no signing-certificate attribute", [](auto&, auto& s) { s.signingCert = SigningCertAttribute::none; },
       Given::content, 0, ""},
      {"digest given", [](auto&, auto&) {}, Given::digest, 0, ""},
      {"other data", [](auto&, auto&) {}, Given::otherData, 12003, "message digest does not match"},
      {"digest over 64 bytes", [](auto&, auto&) {}, Given::longDigest, 12005, "too large"},
      {"no messageDigest", [](auto&, auto& s) { s.messageDigest = false; }, Given::content, 12002, "was not found"},
      {"20-byte messageDigest", [](auto&, auto& s) { s.messageDigestValue = std::string(20, 'x'); }, Given::content,
       12003, "length of the digests"},
      {"cert hash by sha1", [](auto&, auto& s) { s.signingCertHashOid = zmrtest::kOidSha1; }, Given::content, 12016,
       "doesn't use sha-256"},
      {"cert hash OID a prefix of sha256", [](auto&, auto& s) { s.signingCertHashOid = "2.16.840.1.101.3.4.2"; },
       Given::content, 12016, "doesn't use sha-256"},
      {"cert hash OID longer than sha256", [](auto&, auto& s) { s.signingCertHashOid = "2.16.840.1.101.3.4.2.1.1"; },
       Given::content, 12016, "doesn't use sha-256"},
      {"cert hash of another cert", [&](auto&, auto& s) { s.signingCertOf = pki->ca.get(); }, Given::content, 12018,
       "hash didn't verify"},
      {"cert hash too short", [&](auto&, auto& s) { s.signingCertHash = digest.substr(0, 16); }, Given::content, 12018,
       "hash didn't verify"},
      {"cert hash without OCTET STRING",
       [](auto&, auto& s) { s.signingCertValue = der::seq(der::seq(der::oid(zmrtest::kOidSha256))); }, Given::content,
       12019, "Error parsing the singer info structure"},
      {"cert hash value not a SEQUENCE", [](auto&, auto& s) { s.signingCertValue = der::octets("x"); }, Given::content,
       0, ""},
      {"tampered signature", [](auto&, auto& s) { s.signature = std::string(256, '\x42'); }, Given::content, 5007,
       "signature does not verify"},
      {"no attributes", [&](auto&, auto& s) { noAttributes(s); }, Given::content, 0, ""},
      {"no attributes, other data", [&](auto&, auto& s) { noAttributes(s); }, Given::otherData, 5007,
       "signature does not verify"},
      {"no attributes, digest given", [&](auto&, auto& s) { noAttributes(s); }, Given::digest, 0, ""},
      {"no attributes, digest over 64 bytes", [&](auto&, auto& s) { noAttributes(s); }, Given::longDigest, 5007,
       "signature does not verify"},
      {"digest over 64 bytes, cert hash of another cert", [&](auto&, auto& s) { s.signingCertOf = pki->ca.get(); },
       Given::longDigest, 12018, "hash didn't verify"},
      {"no attributes, block ending in the digest",
       [&](auto&, auto& s) {
         noAttributes(s);
         s.signature = forged;
       },
       Given::digest, 5007, "signature does not verify"},
      {"no attributes, DigestInfo of another algorithm",
       [&](auto&, auto& s) {
         noAttributes(s);
         s.signature = wrongAlgorithm;
       },
       Given::digest, 5007, "signature does not verify"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh spec over the same content. The edit receives both the whole
    // spec, to change detachment, and its first signer.
    Pkcs7Spec spec = zmrtest::pkcs7For(pki->endUser, content);
    c.edit(spec, spec.signers[0]);
    zmr::Pkcs7Ptr p7 = zmrtest::makePkcs7(spec);
    // Only the first SignerInfo is checked. The certificate to check it against is passed
    // separately rather than read from the structure.
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    // A given digest is computed with the signer's own algorithm so that it matches what was
    // signed. The long variant is 65 bytes, one over the 64 the "too large" case hits.
    std::string data = c.given == Given::content     ? content
                       : c.given == Given::otherData ? std::string("other content")
                       : c.given == Given::digest    ? zmrtest::digestOf(orDefault(spec.signers[0].digest), content)
                                                     : std::string(65, 'd');
    // Both digest variants are flagged as digests so the verifier skips hashing and applies its
    // length limit.
    DataIs isDigest = c.given == Given::digest || c.given == Given::longDigest ? DataIs::digest : DataIs::content;
    EXPECT_EQ(pkcs7signatureverify(p7.get(), si, pki->endUser.get(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), isDigest),
              c.code)
        << c.name;
    std::string err = takeError();
    if (c.code != 0) {
      EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    }
  }
}

// With the signing-certificate attribute present, the wrong certificate is caught by the
// attribute's hash (12018) before any signature check.
TEST_F(Pkcs7Tools, SignatureVerifyWithTheWrongSignerCertificate) {
  zmr::Pkcs7Ptr p7 = zmrtest::makePkcs7(zmrtest::pkcs7For(pki->endUser));
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
  const std::string content = "signed content";
  const auto* data = reinterpret_cast<const unsigned char*>(content.data());
  EXPECT_EQ(pkcs7signatureverify(p7.get(), si, pki->merchantSign.get(), data, content.size(), DataIs::content), 12018);
  Pkcs7Spec plain = zmrtest::pkcs7For(pki->endUser);
  plain.signers[0].signingCert = SigningCertAttribute::none;
  p7 = zmrtest::makePkcs7(plain);
  si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
  // Without that attribute the same mismatch shows up only as a signature that does not verify,
  // code 5007.
  EXPECT_EQ(pkcs7signatureverify(p7.get(), si, pki->merchantSign.get(), data, content.size(), DataIs::content), 5007);
}

// Signatures made by OpenSSL's own CMS signer verify as well.
TEST_F(Pkcs7Tools, VerifiesSignaturesMadeByOpensslCms) {
  std::string dir = zmrtest::makeTempDir("pkcs7-cms");
  const std::string content = "content signed by openssl cms";
  ASSERT_TRUE(zmrtest::writeFile(dir + "/data", content));
  ASSERT_TRUE(zmrtest::writeFile(dir + "/cert.pem", pki->endUser.pem()));
  ASSERT_TRUE(zmrtest::writeFile(dir + "/key.pem", pki->endUser.keyPem()));
  // Covers detached and attached content, a signature with no signed attributes, and MD5 without
  // the S/MIME capabilities attribute. stderr is captured so a failing command reports why.
  const char* variants[] = {"-md sha256", "-md sha1 -nodetach", "-md sha256 -noattr", "-md md5 -nosmimecap"};
  for (const char* v : variants) {
    std::string out;
    ASSERT_EQ(zmrtest::runCommand("openssl cms -sign -binary -outform DER -in " + dir + "/data -signer " + dir +
                                      "/cert.pem -inkey " + dir + "/key.pem " + v + " -out " + dir + "/p7.der 2>&1",
                                  &out),
              0)
        << out;
    std::string der = zmrtest::readFile(dir + "/p7.der");
    zmr::Pkcs7Ptr p7;
    // parsepkcs7 takes raw DER, not base64, and returns true on success.
    ASSERT_TRUE(parsepkcs7(reinterpret_cast<const unsigned char*>(der.data()), der.size(), p7)) << v;
    X509* signer = nullptr;
    // The signer comes from the written structure, since `openssl cms -sign` includes the signer
    // certificate unless told not to.
    ASSERT_EQ(getpkcs7signercert(p7.get(), signer), 0) << v;
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    EXPECT_EQ(pkcs7signatureverify(p7.get(), si, signer, reinterpret_cast<const unsigned char*>(content.data()),
                                   content.size(), DataIs::content),
              0)
        << v << ": " << takeError();
    // One byte of wrong content must fail for every variant, including the one without signed
    // attributes. The error it leaves is then cleared.
    EXPECT_NE(
        pkcs7signatureverify(p7.get(), si, signer, reinterpret_cast<const unsigned char*>("x"), 1, DataIs::content), 0)
        << v;
    takeError();
  }
}

}  // namespace
}  // namespace zmr
