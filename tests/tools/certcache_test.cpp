// The certificate cache and the decodes that take certificates from it:
// over a table of forms, the result (accepted or not, bytes read,
// re-encoding, certificates in order, OpenSSL's errors) is that of the plain
// OpenSSL decode. The cache keeps only what a verification accepted: a
// refused signature or answer leaves nothing behind, however many
// certificates it carried.

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <ostream>
#include <thread>

#include "services/verifying/verifyingops.h"
#include "store/loaders/configuration.h"
#include "store/sessionstore.h"
#include "store/setup.h"
#include "support/fixtures.h"
#include "support/storesession.h"
#include "support/tempdir.h"
#include "support/verifiers.h"
#include "tools/certificates/certcache.h"
#include "tools/certificates/certchecks.h"
#include "tools/ocsp/verifyocspresponse.h"
#include "tools/pkcs7/pkcs7signatureverify.h"

namespace zmr {
namespace {

namespace der = zmrtest::der;

// Everything one decode yields that the tests compare: whether it accepted, how far it advanced
// the input pointer, the DER it re-encodes to, its certificate entries and the OpenSSL error codes
// it left queued. The defaulted equality compares every field, so a cached decode matches the
// plain one only if it agrees on all of them.
struct Outcome {
  bool accepted = false;
  long consumed = 0;
  std::string encoding;
  std::vector<std::string> certs;
  std::vector<unsigned long> errors;
  bool operator==(const Outcome&) const = default;
};
// gtest prints an Outcome through this on a failed comparison; it shows sizes and counts rather
// than bytes, which is enough to see which field differs.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.accepted ? "accepted" : "refused") << ", " << o.consumed << " bytes read, encoding of " << o.encoding.size()
      << " bytes, " << o.certs.size() << " certificate entries, " << o.errors.size() << " errors";
}

// With a null target i2d_X509 allocates the output, which owned frees on every path; a certificate
// that fails to encode yields an empty string, so two such failures compare equal.
std::string derOf(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  OsslMemoryPtr<unsigned char> owned(out);
  return n > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)) : std::string();
}

// Decodes input with the given function and records the Outcome; decode, encode, certs and release
// let one template serve both PKCS7 and OCSP_BASICRESP.
template <typename T>
Outcome outcome(const std::string& input, T* (*decode)(T**, const unsigned char**, long),
                int (*encode)(const T*, unsigned char**), const STACK_OF(X509) * (*certs)(const T*),
                void (*release)(T*)) {
  // Clears the queue so that only errors raised by this decode and re-encode are recorded.
  ERR_clear_error();
  Outcome o;
  const auto* start = reinterpret_cast<const unsigned char*>(input.data());
  const unsigned char* p = start;
  // A null first argument makes the decode allocate a fresh object rather than reuse one.
  T* value = decode(nullptr, &p, static_cast<long>(input.size()));
  o.accepted = value != nullptr;
  // Recorded for refused inputs too, so a cached decode must also leave the pointer where the
  // plain decode does.
  o.consumed = static_cast<long>(p - start);
  if (value != nullptr) {
    unsigned char* out = nullptr;
    int n = encode(value, &out);
    OsslMemoryPtr<unsigned char> owned(out);
    if (n > 0) o.encoding.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    const STACK_OF(X509)* list = certs(value);
    // The first entry tells an absent certificate list from an empty one, so "no certificates" and
    // "empty certificates field" cannot look alike.
    o.certs.push_back(list == nullptr ? "no stack" : "stack");
    for (int i = 0; i < sk_X509_num(list); ++i) o.certs.push_back(derOf(sk_X509_value(list, i)));
    release(value);
  }
  // Drained after release, so errors raised while re-encoding or freeing are compared as well.
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) o.errors.push_back(e);
  return o;
}

// Only a signed PKCS7 with its body present has a certificate stack; any other type, such as the
// data form, gives null and so records "no stack".
const STACK_OF(X509) * pkcs7certs(const PKCS7* p7) {
  return PKCS7_type_is_signed(p7) && p7->d.sign != nullptr ? p7->d.sign->cert : nullptr;
}
// Fits d2ipkcs7 to the d2i signature outcome expects; the reuse argument is dropped, and outcome
// always passes null there.
PKCS7* cachedpkcs7(PKCS7**, const unsigned char** in, long length) { return d2ipkcs7(in, length); }
OCSP_BASICRESP* cachedbasic(OCSP_BASICRESP**, const unsigned char** in, long length) {
  return d2iocspbasic(in, length);
}

// Keeps every certificate the cached decode of input carries, as a
// verification that accepted them all would.
template <typename T>
void keepCarried(const std::string& input, T* (*decode)(T**, const unsigned char**, long),
                 const STACK_OF(X509) * (*certs)(const T*), void (*release)(T*)) {
  // Decodes through the cache and hands the carried list to keepverified as both the carried
  // certificates and the chain, so every one of them counts as verified.
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  T* value = decode(nullptr, &p, static_cast<long>(input.size()));
  if (value != nullptr) keepverified(certs(value), certs(value));
  release(value);
  // Leaves no errors behind for the next outcome call to pick up.
  ERR_clear_error();
}

// Twice: the first decodes what the cache does not hold; its certificates
// kept, the second takes them from the cache.
void expectSamePkcs7(const std::string& name, const std::string& input, bool accepted) {
  SCOPED_TRACE(name);
  // The reference result: OpenSSL's own d2i_PKCS7 on the same bytes.
  Outcome plain = outcome<PKCS7>(input, d2i_PKCS7, i2d_PKCS7, pkcs7certs, PKCS7_free);
  EXPECT_EQ(plain.accepted, accepted);
  // The cached decode before anything from this input was kept.
  EXPECT_EQ(outcome<PKCS7>(input, cachedpkcs7, i2d_PKCS7, pkcs7certs, PKCS7_free), plain);
  keepCarried<PKCS7>(input, cachedpkcs7, pkcs7certs, PKCS7_free);
  // After keepCarried, the certificates can come from the cache; the Outcome, errors and bytes
  // read included, must still be the plain one.
  EXPECT_EQ(outcome<PKCS7>(input, cachedpkcs7, i2d_PKCS7, pkcs7certs, PKCS7_free), plain);
}

// The OCSP counterpart of expectSamePkcs7, with the same three decodes in the same order.
void expectSameBasic(const std::string& name, const std::string& input, bool accepted) {
  SCOPED_TRACE(name);
  Outcome plain =
      outcome<OCSP_BASICRESP>(input, d2i_OCSP_BASICRESP, i2d_OCSP_BASICRESP, OCSP_resp_get0_certs, OCSP_BASICRESP_free);
  EXPECT_EQ(plain.accepted, accepted);
  EXPECT_EQ(outcome<OCSP_BASICRESP>(input, cachedbasic, i2d_OCSP_BASICRESP, OCSP_resp_get0_certs, OCSP_BASICRESP_free),
            plain);
  keepCarried<OCSP_BASICRESP>(input, cachedbasic, OCSP_resp_get0_certs, OCSP_BASICRESP_free);
  EXPECT_EQ(outcome<OCSP_BASICRESP>(input, cachedbasic, i2d_OCSP_BASICRESP, OCSP_resp_get0_certs, OCSP_BASICRESP_free),
            plain);
}

// The content octets of the first DER element in bytes, i.e. the fields inside an outer SEQUENCE.
std::string children(const std::string& bytes) { return der::elements(bytes).at(0).content; }
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}
// The outer SEQUENCE's content with an indefinite length.
std::string indefinite(const std::string& bytes) { return "\x30\x80" + children(bytes) + std::string(2, '\0'); }

// tbsCertificate turned into a SET: the certificate no longer decodes, the
// lengths around it stay right.
std::string brokenCert(X509* cert) {
  std::string d = derOf(cert);
  // Splits the certificate's DER; element 0 is the outer Certificate SEQUENCE, whose content
  // begins with the tbsCertificate.
  std::vector<der::Element> e = der::elements(d.substr(0, d.size()));
  std::string content = e.at(0).content;
  // The first content byte is tbsCertificate's SEQUENCE tag (0x30); 0x31 makes it a SET without
  // changing any length.
  content[0] = 0x31;
  return der::seq(content);
}

// An input, and whether the plain decode accepts it.
struct Form {
  // Label shown through SCOPED_TRACE when a form fails.
  std::string name;
  std::string der;
  // Whether plain OpenSSL accepts der; checked first, so a wrong table entry is reported before
  // any cache comparison.
  bool accepted;
};

// Fixture sharing one test PKI among all tests of the suite, built once in SetUpTestSuite.
class CertCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The library's structures must be set up before any cached decode runs.
    ASSERT_EQ(initstructures(), 0);
    // makePki(2) builds the root, CA and other certificates the tests draw from; the same objects
    // are reused across tests.
    pki = new zmrtest::TestPki(zmrtest::makePki(2));
  }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
  static zmrtest::TestPki* pki;

  // SignedData's fields (version, algorithms, content, [certificates], signers).
  static std::vector<std::string> signedFields(const std::string& p7) {
    // info holds ContentInfo's OID and its [0] wrapper; the wrapper's content is the SignedData
    // SEQUENCE, whose fields are listed each with tag and length so they can be joined back in any
    // order.
    std::vector<der::Element> info = der::elements(children(p7));
    std::vector<std::string> out;
    for (const der::Element& e : der::elements(children(info.at(1).content))) out.push_back(e.whole);
    return out;
  }
  // Rebuilds a ContentInfo of the signedData type around a SEQUENCE of the given fields, letting a
  // test drop, repeat or reorder fields while keeping every length right.
  static std::string signedData(const std::vector<std::string>& fields) {
    static const std::string oid = der::oid("1.2.840.113549.1.7.2");
    return der::seq(oid + der::tlv(0xa0, der::seq(join(fields))));
  }
};
zmrtest::TestPki* CertCache::pki = nullptr;

TEST_F(CertCache, Pkcs7FormsDecodeAsThePlainDecode) {
  zmrtest::Pkcs7Spec one = zmrtest::pkcs7For(pki->endUser);
  // includeSignerCerts off leaves the SignedData with no certificates field, the case f[3]
  // otherwise fills.
  zmrtest::Pkcs7Spec none = one;
  none.includeSignerCerts = false;
  zmrtest::Pkcs7Spec several = one;
  several.extraCerts = {pki->ca.get(), pki->root.get()};
  zmrtest::Pkcs7Spec repeated = one;
  // The end user's certificate appears twice, so the cache must yield two entries for one DER.
  repeated.extraCerts = {pki->ca.get(), pki->endUser.get()};
  const std::string d = zmrtest::makePkcs7Der(one);
  std::vector<std::string> f = signedFields(d);  // the certificates field is f[3]
  // Five fields confirms the certificates field is present, so f[3] is that field and f[4] the
  // signers.
  ASSERT_EQ(f.size(), 5u);
  // A [0] certificates field whose single certificate no longer decodes while its lengths stay
  // consistent.
  const std::string brokenField = der::tlv(0xa0, brokenCert(pki->endUser.get()));
  // A ContentInfo of the data type, which plain OpenSSL accepts but which carries no certificate
  // stack.
  const std::string dataType =
      der::seq(der::oid("1.2.840.113549.1.7.1") + der::tlv(0xa0, der::octets("signed content")));
  const std::string signedOid = der::oid("1.2.840.113549.1.7.2");
  // The SignedData SEQUENCE as built, reused by the forms that change only what surrounds it.
  const std::string signedContent = der::seq(join(f));

  // Each accepted flag is what d2i_PKCS7 does; for instance "trailing bytes" is accepted because
  // only the first element is read, and consumed then shows whether the cached decode also stops
  // before the extra two bytes.
  const std::vector<Form> forms = {
      {"one certificate", d, true},
      {"no certificates", zmrtest::makePkcs7Der(none), true},
      {"several", zmrtest::makePkcs7Der(several), true},
      {"a certificate twice", zmrtest::makePkcs7Der(repeated), true},
      {"empty certificates field", signedData({f[0], f[1], f[2], der::tlv(0xa0, ""), f[4]}), true},
      {"certificates field twice", signedData({f[0], f[1], f[2], f[3], f[3], f[4]}), false},
      {"certificates after the signers", signedData({f[0], f[1], f[2], f[4], f[3]}), false},
      {"a broken certificate", signedData({f[0], f[1], f[2], brokenField, f[4]}), false},
      {"a certificate overruns its field",
       signedData({f[0], f[1], f[2], der::tlv(0xa0, children(f[3]).substr(0, 40)), f[4]}), false},
      {"BER outer", indefinite(d), true},
      {"BER SignedData",
       der::seq(der::oid("1.2.840.113549.1.7.2") + der::tlv(0xa0, "\x30\x80" + join(f) + std::string(2, '\0'))), true},
      {"an unknown type around SignedData", der::seq(der::oid("1.2.3.4") + der::tlv(0xa0, signedContent)), true},
      {"a field after the content", der::seq(signedOid + der::tlv(0xa0, signedContent) + der::octets("x")), false},
      {"two elements in the content", der::seq(signedOid + der::tlv(0xa0, signedContent + der::octets("x"))), false},
      {"trailing bytes", d + std::string("\x05\x00", 2), true},
      {"truncated", d.substr(0, d.size() - 1), false},
      {"only the header", d.substr(0, 4), false},
      {"not signedData", dataType, true},
      {"empty", "", false},
  };
  // Each form runs through plain, cached, keep and cached again, in that order.
  for (const Form& form : forms) expectSamePkcs7(form.name, form.der, form.accepted);
}

TEST_F(CertCache, OcspFormsDecodeAsThePlainDecode) {
  zmrtest::OcspSpec one = zmrtest::ocspFor(pki->responder, pki->endUser.get(), pki->ca.get());
  zmrtest::OcspSpec none = one;
  // An empty list rather than the default from ocspFor, giving an answer that carries no
  // certificates.
  none.certs = std::vector<const X509*>{};
  zmrtest::OcspSpec several = one;
  several.certs = std::vector<const X509*>{pki->responder.get(), pki->ca.get(), pki->root.get()};
  zmrtest::OcspSpec repeated = one;
  repeated.certs = std::vector<const X509*>{pki->responder.get(), pki->responder.get()};
  const std::string d = zmrtest::makeOcspBasicDer(one);
  std::vector<std::string> f;
  // The top-level fields of the BasicOCSPResponse, each whole so they can be recombined.
  for (const der::Element& e : der::elements(children(d))) f.push_back(e.whole);
  // Four fields means the optional certs field is present, so f[3] is it.
  ASSERT_EQ(f.size(), 4u);  // tbs, algorithm, signature, certs
  // f[3] is the explicit [0]; its content is the SEQUENCE of certificates, and that SEQUENCE's
  // content is the certificates back to back.
  const std::string certs = children(children(f[3]));

  // As for PKCS7, accepted is plain d2i_OCSP_BASICRESP's verdict; "list not a SEQUENCE" wraps the
  // same certificates in a SET and must be refused by both decodes alike.
  const std::vector<Form> forms = {
      {"one certificate", d, true},
      {"no certificates", zmrtest::makeOcspBasicDer(none), true},
      {"several", zmrtest::makeOcspBasicDer(several), true},
      {"a certificate twice", zmrtest::makeOcspBasicDer(repeated), true},
      {"empty certificate list", der::seq(f[0] + f[1] + f[2] + der::tlv(0xa0, der::seq(""))), true},
      {"certs field twice", der::seq(join(f) + f[3]), false},
      {"a field after the certs", der::seq(join(f) + der::octets("x")), false},
      {"two lists in the field", der::seq(f[0] + f[1] + f[2] + der::tlv(0xa0, der::seq(certs) + der::seq(certs))),
       false},
      {"list not a SEQUENCE", der::seq(f[0] + f[1] + f[2] + der::tlv(0xa0, der::set(certs))), false},
      {"a broken certificate",
       der::seq(f[0] + f[1] + f[2] + der::tlv(0xa0, der::seq(brokenCert(pki->responder.get())))), false},
      {"a certificate overruns the list", der::seq(f[0] + f[1] + f[2] + der::tlv(0xa0, der::seq(certs.substr(0, 40)))),
       false},
      {"BER outer", indefinite(d), true},
      {"BER list", der::seq(f[0] + f[1] + f[2] + der::tlv(0xa0, "\x30\x80" + certs + std::string(2, '\0'))), true},
      {"trailing bytes", d + std::string("\x05\x00", 2), true},
      {"truncated", d.substr(0, d.size() - 1), false},
      {"empty", "", false},
  };
  // Every form is checked with the same plain, cached, keep, cached sequence.
  for (const Form& form : forms) expectSameBasic(form.name, form.der, form.accepted);
}

// Once kept, the decodes of a plain DER form take the certificates from the
// cache: the same objects, in order, as the cache hands out.
TEST_F(CertCache, DecodesShareTheCachedCertificates) {
  // The signature carries end user, CA and root; the answer carries responder and CA, so the CA is
  // common to both.
  zmrtest::Pkcs7Spec spec = zmrtest::pkcs7For(pki->endUser);
  spec.extraCerts = {pki->ca.get(), pki->root.get()};
  const std::string p7der = zmrtest::makePkcs7Der(spec);
  zmrtest::OcspSpec ocsp = zmrtest::ocspFor(pki->responder, pki->endUser.get(), pki->ca.get());
  ocsp.certs = std::vector<const X509*>{pki->responder.get(), pki->ca.get()};
  const std::string basicder = zmrtest::makeOcspBasicDer(ocsp);

  // Both inputs' certificates are kept on this thread before the decodes under test.
  keepCarried<PKCS7>(p7der, cachedpkcs7, pkcs7certs, PKCS7_free);
  keepCarried<OCSP_BASICRESP>(basicder, cachedbasic, OCSP_resp_get0_certs, OCSP_BASICRESP_free);

  const auto* p = reinterpret_cast<const unsigned char*>(p7der.data());
  Pkcs7Ptr p7(d2ipkcs7(&p, static_cast<long>(p7der.size())));
  ASSERT_TRUE(p7);
  p = reinterpret_cast<const unsigned char*>(basicder.data());
  OcspBasicRespPtr basic(d2iocspbasic(&p, static_cast<long>(basicder.size())));
  ASSERT_TRUE(basic);
  // Taken straight from the decoded objects, so the checks below compare pointers, not contents.
  const STACK_OF(X509)* p7certs = p7->d.sign->cert;
  const STACK_OF(X509)* basiccerts = OCSP_resp_get0_certs(basic.get());
  ASSERT_EQ(sk_X509_num(p7certs), 3);
  ASSERT_EQ(sk_X509_num(basiccerts), 2);
  // Same pointer means the decode placed the cache's own object in the stack rather than a fresh
  // copy.
  EXPECT_EQ(cachedcertificate(pki->endUser.der()).get(), sk_X509_value(p7certs, 0));
  EXPECT_EQ(cachedcertificate(pki->ca.der()).get(), sk_X509_value(p7certs, 1));
  EXPECT_EQ(cachedcertificate(pki->root.der()).get(), sk_X509_value(p7certs, 2));
  EXPECT_EQ(cachedcertificate(pki->responder.der()).get(), sk_X509_value(basiccerts, 0));
  // The CA kept from either input is one object, so the two decodes share it.
  EXPECT_EQ(sk_X509_value(basiccerts, 1), sk_X509_value(p7certs, 1));
}

// Returns n certificates with distinct DER: the seven from the PKI, then the authentication and
// signing certificates of end users numbered from 1; resize trims when the pair added last
// overshoots n.
std::vector<zmrtest::TestCert> distinctCerts(const zmrtest::TestPki& pki, size_t n) {
  std::vector<zmrtest::TestCert> out = {pki.root,    pki.ca,        pki.merchantAuth, pki.merchantSign,
                                        pki.endUser, pki.responder, pki.server};
  for (int i = 1; out.size() < n; ++i) {
    zmrtest::EndUser u = zmrtest::makeEndUser(pki, i);
    out.push_back(u.auth);
    out.push_back(u.sign);
  }
  out.resize(n);
  return out;
}

// The certificate of der, decoded through the cache and kept as verified.
X509Ptr kept(const std::string& der) {
  // Decoded through the cache, placed alone in a stack and kept with that stack as both carried
  // and chain; the certificate is returned even if the stack could not be made or filled.
  X509Ptr cert = cachedcertificate(der);
  BorrowedX509StackPtr alone(sk_X509_new_null());
  if (cert && alone && sk_X509_push(alone.get(), cert.get()) > 0) keepverified(alone.get(), alone.get());
  return cert;
}

// Uses kCertCacheEntries + 2 distinct certificates, enough to overflow the cache by two.
TEST_F(CertCache, KeepsTheLastCertificatesOfTheThread) {
  std::vector<zmrtest::TestCert> certs = distinctCerts(*pki, kCertCacheEntries + 2);
  std::vector<std::string> ders;
  for (const zmrtest::TestCert& c : certs) ders.push_back(c.der());
  std::vector<X509Ptr> first;
  // Fills the cache exactly to its bound, with ders[0] kept first.
  for (int i = 0; i < kCertCacheEntries; ++i) first.push_back(kept(ders[i]));
  // Within the bound every certificate is the one object, with a reference
  // for each holder.
  for (int i = 0; i < kCertCacheEntries; ++i) {
    // Each lookup returns the kept object; the X509Ptr holds its own reference, so first[i] stays
    // valid however the cache changes.
    X509Ptr again = cachedcertificate(ders[i]);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get(), first[i].get());
    EXPECT_EQ(derOf(again.get()), ders[i]);
  }
  // Used last: 0 .. 7. Using 0 again makes 1 the least recently used,
  // which a new certificate replaces.
  X509Ptr zero = cachedcertificate(ders[0]);
  // Keeping one certificate past the bound evicts the least recently used entry, which after the
  // lookup of ders[0] above is ders[1].
  X509Ptr newcomer = kept(ders[kCertCacheEntries]);
  // ders[0] and ders[2] survive the eviction and still return the kept objects.
  EXPECT_EQ(cachedcertificate(ders[0]).get(), first[0].get());
  EXPECT_EQ(cachedcertificate(ders[2]).get(), first[2].get());
  // ders[1] was evicted, so its lookup decodes afresh and returns a different object.
  EXPECT_NE(cachedcertificate(ders[1]).get(), first[1].get());
  // A certificate that the cache let go stays whole for its holder.
  EXPECT_EQ(derOf(first[1].get()), ders[1]);

  // Another thread decodes its own; what it handed out outlives it.
  X509Ptr fromThread;
  // The cache is per thread: the new thread does not hold ders[0], so it decodes a new object,
  // which the outer X509Ptr keeps alive after the thread ends.
  std::thread([&] { fromThread = cachedcertificate(ders[0]); }).join();
  // A fresh decode still succeeds even though that thread's cache did not supply it.
  ASSERT_TRUE(fromThread);
  EXPECT_NE(fromThread.get(), first[0].get());
  EXPECT_EQ(derOf(fromThread.get()), ders[0]);

  // Refused: not a certificate, bytes over, too long to keep but decoded.
  EXPECT_FALSE(cachedcertificate(""));
  // A trailing byte after a whole certificate is refused, not silently ignored.
  EXPECT_FALSE(cachedcertificate(ders[0] + std::string(1, '\0')));
  // One byte short, the DER no longer decodes and nothing is returned.
  EXPECT_FALSE(cachedcertificate(ders[0].substr(0, ders[0].size() - 1)));
}

// A certificate of exactly size bytes of DER, made of one-letter DNS names
// (the last a little longer, to make up the size).
std::string certOfSize(size_t size) {
  // Builds a certificate whose DER is exactly size bytes by adding subject alternative DNS names.
  zmrtest::CertSpec spec = zmrtest::endUserSpec();
  spec.serial = "4711";
  // The DER size with no added names, from which the number of names is estimated.
  const size_t bare = zmrtest::makeCert(spec).der().size();
  // Each one-letter dNSName takes three bytes (tag, length, letter); eight extra names make the
  // first attempt overshoot, e.g. size 1000 and bare 600 give 400 / 3 + 8 = 141 names.
  spec.sanDns.assign((size - bare) / 3 + 8, "a");
  std::string der = zmrtest::makeCert(spec).der();
  // Names are dropped one at a time until the DER is no longer than size.
  while (der.size() > size) {
    spec.sanDns.pop_back();
    der = zmrtest::makeCert(spec).der();
  }
  // The last name is lengthened by the shortfall; the caller asserts the exact size, since a
  // length field crossing an encoding boundary would throw it off.
  spec.sanDns.back().append(size - der.size(), 'a');
  return zmrtest::makeCert(spec).der();
}

// The bound zmr.h states: a certificate of kCertCacheMaxDer bytes is kept,
// one a byte longer only decoded.
TEST_F(CertCache, KeepsNoCertificateLongerThanTheBound) {
  // One size at the bound and one a byte over it.
  for (size_t size : {kCertCacheMaxDer, kCertCacheMaxDer + 1}) {
    const std::string der = certOfSize(size);
    ASSERT_EQ(der.size(), size);
    const bool keeps = size <= kCertCacheMaxDer;
    // A fresh thread so the cache starts empty and certcachesize counts only this certificate.
    std::thread([&] {
      X509Ptr cert = kept(der);
      ASSERT_TRUE(cert);
      EXPECT_EQ(certcachesize(), keeps ? 1 : 0) << size;
      // Only a kept certificate comes back as the same object on the next lookup.
      EXPECT_EQ(cachedcertificate(der).get() == cert.get(), keeps) << size;
    }).join();
  }
}

// Only what the chain holds is kept: the same object, or another of the
// same content (a root carried beside the trust store's own).
TEST_F(CertCache, KeepsOnlyWhatTheChainHolds) {
  // Runs on its own thread so the cache starts empty.
  std::thread([&] {
    X509Ptr user = cachedcertificate(pki->endUser.der());
    X509Ptr ca = cachedcertificate(pki->ca.der());
    X509Ptr root = cachedcertificate(pki->root.der());
    X509Ptr server = cachedcertificate(pki->server.der());
    // Decoding alone keeps nothing, so a repeat decode below yields a different object.
    EXPECT_EQ(certcachesize(), 0) << "a decode keeps nothing";
    EXPECT_NE(cachedcertificate(pki->endUser.der()).get(), user.get());

    BorrowedX509StackPtr carried(sk_X509_new_null()), chain(sk_X509_new_null());
    ASSERT_TRUE(carried && chain);
    // The carried list holds user, CA, root and server, as decoded through the cache.
    for (X509* c : {user.get(), ca.get(), root.get(), server.get()}) ASSERT_GT(sk_X509_push(carried.get(), c), 0);
    // The chain holds the decoded user and CA but the PKI's own root object, a different X509 with
    // the same content as the decoded root.
    for (X509* c : {user.get(), ca.get(), pki->root.get()}) ASSERT_GT(sk_X509_push(chain.get(), c), 0);
    keepverified(carried.get(), chain.get());
    // Three kept: user, CA, and the decoded root matched by content; server is absent from the
    // chain and left out.
    EXPECT_EQ(certcachesize(), 3);
    EXPECT_EQ(cachedcertificate(pki->endUser.der()).get(), user.get());
    EXPECT_EQ(cachedcertificate(pki->ca.der()).get(), ca.get());
    EXPECT_EQ(cachedcertificate(pki->root.der()).get(), root.get());
    // The server certificate was not kept, so its lookup decodes a new object.
    EXPECT_NE(cachedcertificate(pki->server.der()).get(), server.get());

    // Offered again, in another object: the cached one stays.
    X509Ptr other = cachedcertificate(pki->endUser.der());
    // The chain offered as carried holds the PKI's root object; the cache keeps its existing
    // entries and the count stays three.
    keepverified(chain.get(), chain.get());
    EXPECT_EQ(certcachesize(), 3);
    EXPECT_EQ(cachedcertificate(pki->endUser.der()).get(), user.get());
    // A null carried list or a null chain keeps nothing and changes nothing.
    keepverified(nullptr, chain.get());
    keepverified(carried.get(), nullptr);
    EXPECT_EQ(certcachesize(), 3);
  }).join();
}

// keeptrusted keeps from the carried list only certificates the trust store holds; here the store
// holds root and CA.
TEST_F(CertCache, KeepsOfWhatWasCarriedOnlyTheTrustStoresOwn) {
  std::thread([&] {
    X509StorePtr store(X509_STORE_new());
    ASSERT_TRUE(store);
    ASSERT_EQ(X509_STORE_add_cert(store.get(), pki->root.get()), 1);
    ASSERT_EQ(X509_STORE_add_cert(store.get(), pki->ca.get()), 1);
    X509Ptr user = cachedcertificate(pki->endUser.der());
    X509Ptr ca = cachedcertificate(pki->ca.der());
    X509Ptr server = cachedcertificate(pki->server.der());
    BorrowedX509StackPtr carried(sk_X509_new_null());
    ASSERT_TRUE(carried);
    for (X509* c : {user.get(), ca.get(), server.get()}) ASSERT_GT(sk_X509_push(carried.get(), c), 0);

    // Of user, CA and server only the CA is in the store, so one entry results.
    keeptrusted(carried.get(), store.get());
    EXPECT_EQ(certcachesize(), 1) << "only the CA the store holds";
    EXPECT_EQ(cachedcertificate(pki->ca.der()).get(), ca.get());
    EXPECT_NE(cachedcertificate(pki->endUser.der()).get(), user.get());
    // A null list or null store leaves the cache as it was.
    keeptrusted(nullptr, store.get());
    keeptrusted(carried.get(), nullptr);
    EXPECT_EQ(certcachesize(), 1);
  }).join();
}

// Certificates none of which is under the trust store: self-signed, each
// with a serial of its own and a list of names.
std::vector<zmrtest::TestCert> madeUpCerts(int count) {
  // Builds count certificates from the end-user spec with keys 70 and 71 alternating and the 26
  // one-letter DNS names a to z.
  std::vector<zmrtest::TestCert> out;
  for (int i = 0; i < count; ++i) {
    zmrtest::CertSpec spec = zmrtest::endUserSpec();
    spec.keyIndex = 70 + i % 2;
    for (char c = 'a'; c <= 'z'; ++c) spec.sanDns.push_back(std::string(1, c));
    out.push_back(zmrtest::makeCert(spec));
  }
  return out;
}

// The result of a call and the cache size it left; -1 in either means the thread did not set it.
struct Verdict {
  int code = -1;
  int held = -1;  // the thread's cache afterwards
};

// The call on a thread of its own, whose cache starts empty.
template <typename Call>
Verdict onFreshThread(Call call) {
  // The thread is joined before returning, so capturing v by reference is sound and the cache size
  // is read on the thread that made the call.
  Verdict v;
  std::thread([&] {
    v.code = call();
    v.held = certcachesize();
  }).join();
  return v;
}

// Adds a session with a trust store of the PKI's CA certificates, so signatures and answers can be
// verified and their certificates kept or not.
class CertCacheVerified : public CertCache {
 protected:
  static void SetUpTestSuite() {
    CertCache::SetUpTestSuite();
    // As many made-up certificates as the cache can hold, so keeping them would fill it.
    madeUp = new std::vector<zmrtest::TestCert>(madeUpCerts(kCertCacheEntries));
    std::string dir = zmrtest::makeTempDir("certcache-store");
    ASSERT_TRUE(zmrtest::writeTrustStore(dir, pki->caCerts()));
    PendingSession pending;
    ASSERT_EQ(pending.open(), 0);
    // Loads the session's properties with the temporary directory as the trust store location; the
    // session is published and its number kept for verify.
    ASSERT_EQ(loadproperties(pending.state(), "merchant.example", dir.c_str(), "ALL", nullptr, nullptr, nullptr), 0);
    pending.publish();
    session = pending.number();
  }
  static void TearDownTestSuite() {
    // The session is freed before the certificates and PKI it was built from.
    freesession(session);
    delete madeUp;
    madeUp = nullptr;
    CertCache::TearDownTestSuite();
  }
  // Verifies der, base64-encoded as verifydata takes it, over data as content, for authentication
  // usage with a plain chain check; parsed, if given, receives the decoded signature.
  static int verify(const std::string& der, const std::string& data, Pkcs7Ptr* parsed = nullptr) {
    static constexpr int kUsages[] = {kUsageAuthentication};
    return verifydata(*zmrtest::sessionState(session), zmrtest::toBase64(der),
                      reinterpret_cast<const unsigned char*>(data.data()), data.size(), DataIs::content, kUsages, 1,
                      ChainCheck::plain, parsed);
  }
  static std::vector<const X509*> madeUpList() {
    std::vector<const X509*> out;
    for (const zmrtest::TestCert& c : *madeUp) out.push_back(c.get());
    return out;
  }
  static std::vector<zmrtest::TestCert>* madeUp;
  static int session;
};
std::vector<zmrtest::TestCert>* CertCacheVerified::madeUp = nullptr;
int CertCacheVerified::session = -1;

// Whatever a refused signature carried, and how far its check went, the
// cache holds nothing of it.
TEST_F(CertCacheVerified, RefusedSignaturesLeaveNothingBehind) {
  const std::string data = "signed content";
  zmrtest::Pkcs7Spec good = zmrtest::pkcs7For(pki->endUser, data);
  // The good signature carries every made-up certificate plus the CA, so a refusal that kept
  // carried certificates would show in held.
  good.extraCerts = madeUpList();
  good.extraCerts.push_back(pki->ca.get());
  std::vector<std::string> f = signedFields(zmrtest::makePkcs7Der(good));
  ASSERT_EQ(f.size(), 5u);
  // Signed by a made-up certificate, which no trust store certificate issued.
  zmrtest::Pkcs7Spec foreign = zmrtest::pkcs7For(madeUp->front(), data);
  foreign.extraCerts = madeUpList();
  zmrtest::Pkcs7Spec otherData = good;
  // Same signer and chain, but signed over other content than verify passes, so the check fails
  // after the chain is accepted.
  otherData.content = "other content";

  struct Case {
    std::string name;
    std::string der;
    int code;
  };
  // Each case fails at a different step: no signer, an unaccepted chain, and a digest mismatch
  // after the chain was accepted.
  const std::vector<Case> cases = {
      {"no SignerInfo", signedData({f[0], f[1], f[2], f[3], der::set("")}), kP7NoSignerInfo},
      {"a signer not under the trust store", zmrtest::makePkcs7Der(foreign), kVerifyFailed},
      {"the chain accepted, the signature not", zmrtest::makePkcs7Der(otherData), kP7DigestLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh thread per case, so held counts only what this verification kept.
    Verdict v = onFreshThread([&] { return verify(c.der, data); });
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.held, 0);
  }
  // The unedited signature verifies, so each refusal above comes from its edit alone.
  EXPECT_EQ(onFreshThread([&] { return verify(zmrtest::makePkcs7Der(good), data); }).code, 0);
}

// A verified signature's chain is kept, a root carried beside the trust
// store's own included; the next decode of it takes those from the cache,
// what the chain does not hold it decodes afresh.
TEST_F(CertCacheVerified, VerifiedSignatureKeepsItsChain) {
  const std::string data = "signed content";
  zmrtest::Pkcs7Spec spec = zmrtest::pkcs7For(pki->endUser, data);
  // Carries the chain's CA and root plus one made-up certificate outside the chain.
  spec.extraCerts = {pki->ca.get(), pki->root.get(), madeUp->front().get()};
  const std::string p7der = zmrtest::makePkcs7Der(spec);
  std::vector<std::string> shared, fresh;
  Verdict v = onFreshThread([&] {
    Pkcs7Ptr first, second;
    int rc = verify(p7der, data, &first);
    // The second verification on the same thread decodes again after the first kept its chain.
    if (rc != 0 || verify(p7der, data, &second) != 0) return rc;
    const STACK_OF(X509)* a = first->d.sign->cert;
    const STACK_OF(X509)* b = second->d.sign->cert;
    // Position by position, the same object in both decodes means the second took it from the
    // cache.
    for (int i = 0; i < sk_X509_num(a) && i < sk_X509_num(b); ++i)
      (sk_X509_value(a, i) == sk_X509_value(b, i) ? shared : fresh).push_back(derOf(sk_X509_value(a, i)));
    return rc;
  });
  ASSERT_EQ(v.code, 0);
  // Three kept: end user, CA and root.
  EXPECT_EQ(v.held, 3);
  std::sort(shared.begin(), shared.end());
  std::vector<std::string> chain = {pki->endUser.der(), pki->ca.der(), pki->root.der()};
  std::sort(chain.begin(), chain.end());
  EXPECT_EQ(shared, chain);
  // The made-up certificate was not part of the chain, so only it was decoded afresh.
  EXPECT_EQ(fresh, std::vector<std::string>{madeUp->front().der()});
}

// An answer that verified leaves its responder (and what else of its chain
// it carried); one refused, at whatever step, leaves nothing.
TEST_F(CertCacheVerified, OcspAnswersKeepOnlyAVerifiedResponder) {
  zmrtest::CertSpec responderSpec = zmrtest::responderSpec();
  // Key 70 differs from the PKI responder's, so this responder is not under the trust store.
  responderSpec.keyIndex = 70;
  const zmrtest::TestCert foreignResponder = zmrtest::makeCert(responderSpec);
  struct Case {
    std::string name;
    zmrtest::OcspSpec spec;
    int code;
    int held;
  };
  std::vector<Case> cases;
  // Each case carries its responder first, then every made-up certificate, before edit adjusts the
  // spec.
  auto add = [&](const std::string& name, const zmrtest::TestCert& responder, auto edit, int code, int held) {
    zmrtest::OcspSpec spec = zmrtest::ocspFor(responder, pki->endUser.get(), pki->ca.get());
    std::vector<const X509*> carried = {responder.get()};
    for (const X509* c : madeUpList()) carried.push_back(c);
    spec.certs = carried;
    edit(spec);
    cases.push_back({name, spec, code, held});
  };
  auto asIs = [](zmrtest::OcspSpec&) {};
  // Of all it carried, only the responder is kept.
  add("verified", pki->responder, asIs, 0, 1);
  // Carrying the CA as well, both responder and CA end up kept.
  add(
      "verified, carrying its CA", pki->responder, [&](zmrtest::OcspSpec& s) { s.certs->push_back(pki->ca.get()); }, 0,
      2);
  add("a responder not under the trust store", foreignResponder, asIs, kOcspVaCert, 0);
  // A thisUpdate three hours ahead passes signature and chain checks but fails the currency check,
  // and nothing is kept.
  add(
      "signature and chain accepted, not current", pki->responder,
      [](zmrtest::OcspSpec& s) { s.singles.at(0).thisUpdateOffset = 3 * 3600; }, kOcspNotCurrent, 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string der = zmrtest::makeOcspBasicDer(c.spec);
    bool responderCached = false;
    Verdict v = onFreshThread([&] {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      OcspBasicRespPtr basic(d2iocspbasic(&p, static_cast<long>(der.size())));
      // -1 marks an answer that did not decode, which none of the cases expects.
      if (!basic) return -1;
      int rc = verifyocspresponse(*zmrtest::sessionState(session), nullptr, basic.get(),
                                  OcspSubject{pki->endUser.get(), pki->ca.get(), nullptr}, 0, OcspTime::live, nullptr);
      // The responder is the first carried certificate in every case.
      X509* responder = sk_X509_value(OCSP_resp_get0_certs(basic.get()), 0);
      // True only when the cache returns this very object, i.e. the verification kept it.
      responderCached = cachedcertificate(derOf(responder)).get() == responder;
      return rc;
    });
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.held, c.held);
    // The responder is cached exactly when the answer verified.
    EXPECT_EQ(responderCached, c.code == 0);
  }
}

}  // namespace
}  // namespace zmr
