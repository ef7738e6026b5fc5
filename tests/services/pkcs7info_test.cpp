// PKCS#7 signer information by item name, checked against what `openssl
// x509` and `openssl cms` show of the same certificate and signature, and
// the signer listing over lists of signatures.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "services/verifying/verifyingops.h"
#include "store/loaders/configuration.h"
#include "store/sessionstore.h"
#include "store/setup.h"
#include "store/threadstore.h"
#include "support/fixtures.h"
#include "support/pki.h"
#include "support/recenterror.h"
#include "support/storesession.h"
#include "support/tempdir.h"
#include "support/verifiers.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

using zmrtest::Pkcs7Spec;
using zmrtest::TestCert;
namespace der = zmrtest::der;

// A fixed signing time: 2024-02-03 14:05:09 UTC.
const std::string kSigningTimeDer = der::utcTime("240203140509Z");
constexpr const char* kSigningTimeText = "Feb  3 14:05:09 2024 GMT";
// The same instant in milliseconds since the Unix epoch. This is the answer signingtimelongstring
// must give, and the first field of each getsigners entry.
constexpr const char* kSigningTimeMs = "1706969109000";

// Builds a base64 PKCS#7 with one signer for cert. The signing time is pinned to kSigningTimeDer,
// so answers never depend on the clock. With signingTime false the attribute is left out entirely,
// which is how the fault cases make signingtime and signingtimelongstring fail.
std::string signedBy(const TestCert& cert, bool signingTime = true) {
  Pkcs7Spec spec = zmrtest::pkcs7For(cert);
  spec.signers[0].signingTime = signingTime;
  if (signingTime) spec.signers[0].signingTimeDer = kSigningTimeDer;
  return zmrtest::makePkcs7Base64(spec);
}

// Structures and the two-level PKI are made once per suite and shared. Each test gets its own
// store session and an emptied recent error, so every expected error string holds only that test's
// lines.
class Pkcs7Info : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // initstructures has to succeed before SetUp opens any store session.
    ASSERT_EQ(0, initstructures());
    pki = new zmrtest::TestPki(zmrtest::makePki(2));
  }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  void SetUp() override {
    session = zmrtest::openStoreSession();
    // The taken text is dropped: this only empties the buffer so leftovers from an earlier test
    // cannot reach a comparison.
    zmrtest::takeRecentError();
  }
  void TearDown() override { freesession(session); }

  // Calls getpkcs7info through the session's state and by item name. This bypasses the index
  // lookup and the number check that the exported zmr_getpkcs7info performs.
  int info(const std::string& pkcs7, const std::string& item, std::string& out) {
    return getpkcs7info(*zmrtest::sessionState(session), pkcs7, item, out);
  }

  static zmrtest::TestPki* pki;
  int session = -1;
};
zmrtest::TestPki* Pkcs7Info::pki = nullptr;

// What follows the first marker in text, as long as keep holds ("" when
// no marker).
template <typename Keep>
std::string after(const std::string& text, const std::string& marker, Keep keep) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  // end stops at the first character keep refuses, or at the end of text. The cast keeps bytes
  // above 127 valid for the ctype functions.
  size_t end = at;
  while (end < text.size() && keep(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(at, end - at);
}
bool notnewline(int c) { return c != '\n'; }
bool notcomma(int c) { return c != ','; }
// isdigit returns a nonzero int rather than true, so it is compared with 0 to make a bool.
bool digit(int c) { return std::isdigit(c) != 0; }

// The line after the one holding marker, without its indent.
std::string nextline(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  // A marker on the last line, with no newline after it, gives "".
  if (at == std::string::npos || (at = text.find('\n', at)) == std::string::npos) return "";
  at = text.find_first_not_of(' ', at + 1);
  // If the next line has no newline, npos minus at makes substr run to the end of text.
  return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

// The first whole line with an @ and no = before it.
std::string emailline(const std::string& text) {
  // Only lines ended by a newline are examined, so a last unterminated line is never returned.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string l = text.substr(at, end - at);
    const size_t mark = l.find('@');
    if (at > 0 && mark != std::string::npos && mark > 0 && l.find('=') > mark && mark + 1 < l.size()) return l;
  }
  return "";
}

std::string hexToDecimal(const std::string& hex) {
  BIGNUM* bn = nullptr;
  // BN_hex2bn returns 0 on bad or empty input and leaves bn null, so there is nothing to free.
  if (BN_hex2bn(&bn, hex.c_str()) == 0) return "";
  char* text = BN_bn2dec(bn);
  // For example, "FF" becomes "255". The decimal text BN_bn2dec allocates is released with
  // OPENSSL_free.
  std::string out = text;
  OPENSSL_free(text);
  BN_free(bn);
  return out;
}

// What `openssl x509` and `openssl cms` show, as the items' answers.
std::map<std::string, std::string> opensslView(const TestCert& cert, const std::string& pkcs7base64) {
  // The certificate and the signature go to files because the openssl command line reads them from
  // disk.
  std::string dir = zmrtest::makeTempDir("pkcs7info-oracle");
  zmrtest::writeFile(dir + "/cert.pem", cert.pem());
  std::vector<unsigned char> p7;
  // The signature is stored as raw DER, matching the -inform DER of the cms command.
  EXPECT_TRUE(base64_decode(pkcs7base64, p7));
  zmrtest::writeFile(dir + "/p7.der", std::string(p7.begin(), p7.end()));
  std::string x509, der, cms;
  // RFC 2253 name printing is the form issuername and subjectname are held to here.
  EXPECT_EQ(0, zmrtest::runCommand("openssl x509 -in " + dir +
                                       "/cert.pem -noout -text -issuer -subject -startdate -enddate -serial -email "
                                       "-nameopt RFC2253",
                                   &x509));
  // The DER form of the certificate is kept so that signingcertificate can be expected as its
  // base64.
  EXPECT_EQ(
      0, zmrtest::runCommand("openssl x509 -in " + dir + "/cert.pem -outform DER -out " + dir + "/cert.der", nullptr));
  EXPECT_EQ(0, zmrtest::runCommand("openssl cms -cmsout -print -inform DER -in " + dir + "/p7.der", &cms));
  // The usages are listed on the line below this heading.
  std::string usages = nextline(x509, "X509v3 Key Usage:");
  std::string keyusage;
  // Digital Signature maps to authentication and Non Repudiation to signing. Both give
  // "authentication, signing"; neither gives "".
  if (usages.find("Digital Signature") != std::string::npos) keyusage = "authentication";
  if (usages.find("Non Repudiation") != std::string::npos) keyusage += keyusage.empty() ? "signing" : ", signing";
  // The subject is kept because uniqueid and commonname are read out of it.
  std::string subject = after(x509, "\nsubject=", notnewline);
  // The leading "," lets ",CN=" match even when CN is the first RDN. Any key algorithm other than
  // rsaEncryption becomes "not RSA". signingtime is searched only after "signingTime"; when that
  // word is absent, min turns the substring empty.
  return {
      {"issuername", after(x509, "\nissuer=", notnewline)},
      {"subjectname", subject},
      {"validfromdate", after(x509, "\nnotBefore=", notnewline)},
      {"validtodate", after(x509, "\nnotAfter=", notnewline)},
      {"versionnumber", after(x509, "Version: ", digit)},
      {"serialnumber",
       hexToDecimal(after(x509, "\nserial=", [](int c) { return std::isxdigit(c) && !std::islower(c); }))},
      {"keyalgorithm",
       after(x509, "Public Key Algorithm: ", [](int c) { return std::isalnum(c) || c == '_'; }) == "rsaEncryption"
           ? "RSA"
           : "not RSA"},
      {"keysize", after(x509, "Public-Key: (", digit)},
      {"uniqueid", after(subject, "serialNumber=", notcomma)},
      {"policyoid", after(x509, "Policy: ", [](int c) { return digit(c) || c == '.'; })},
      {"commonname", after("," + subject, ",CN=", notcomma)},
      {"signingcertificate", zmrtest::toBase64(zmrtest::readFile(dir + "/cert.der"))},
      {"keyusage", keyusage},
      {"emailaddress", emailline(x509)},
      {"signingtime", after(cms.substr(std::min(cms.find("signingTime"), cms.size())), "UTCTIME:", notnewline)},
  };
}

TEST_F(Pkcs7Info, EveryItemAsOpenSslShowsIt) {
  zmrtest::CertSpec spec = zmrtest::endUserSpec();
  // With an address in the subject, -email prints a bare line for emailline to find.
  spec.subject.push_back({"emailAddress", "kari@example.no"});
  spec.bankName = "Zelmor Bank";
  spec.originator = "9578";
  spec.serial = "0x7f3a9c0011223344556677";
  TestCert cert = zmrtest::makeCert(spec, &pki->ca);
  std::string pkcs7 = signedBy(cert);

  std::map<std::string, std::string> expected = opensslView(cert, pkcs7);
  // The scheme's own fields, which OpenSSL shows only as bytes, are
  // compared with what the certificate was made with.
  expected["originator"] = "9578";
  expected["bankname"] = "Zelmor Bank";
  expected["dateofbirth"] = "Jan  1 12:00:00 1980 GMT";
  expected["phonenumber"] = "+4712345678";
  expected["signingtimelongstring"] = kSigningTimeMs;
  // The expectations must number exactly as many names as kPkcs7Items. An item added without an
  // oracle answer fails here, before operator[] below could insert blanks.
  ASSERT_EQ(std::size(kPkcs7Items), expected.size());
  EXPECT_EQ(kSigningTimeText, expected["signingtime"]);
  for (const char* item : kPkcs7Items) {
    SCOPED_TRACE(item);
    // An empty expectation means the oracle could not parse, so empty is never compared with
    // empty.
    ASSERT_FALSE(expected[item].empty());
    std::string out;
    EXPECT_EQ(0, info(pkcs7, item, out)) << zmrtest::takeRecentError();
    EXPECT_EQ(expected[item], out);
  }
  // The exported function's item index names the same items.
  for (int index = 0; index < static_cast<int>(std::size(kPkcs7Items)); ++index) {
    SCOPED_TRACE(index);
    char* out = nullptr;
    ASSERT_EQ(0, zmr_getpkcs7info(session, pkcs7.c_str(), index, &out)) << zmrtest::takeRecentError();
    // Index i must answer as kPkcs7Items[i] does.
    EXPECT_EQ(expected[kPkcs7Items[index]], out);
    // The string the export allocated is handed back through zmr_free.
    EXPECT_EQ(0, zmr_free(out));
  }
}

TEST_F(Pkcs7Info, InputFaults) {
  // This one carries the certificate but no SignerInfo, so 8002 comes from the missing signer and
  // not from a missing certificate.
  Pkcs7Spec noSigners = zmrtest::pkcs7For(pki->endUser);
  noSigners.signers.clear();
  noSigners.extraCerts = {pki->endUser.get()};
  // This one keeps the SignerInfo but leaves the signer's certificate out, which gives 8003.
  Pkcs7Spec withoutCert = zmrtest::pkcs7For(pki->endUser);
  withoutCert.includeSignerCerts = false;
  const std::string good = signedBy(pki->endUser);
  const std::string p = "getpkcs7info_getpkcs7info: ";
  struct Case {
    const char* name;
    std::string pkcs7;
    std::string item;
    int code;
    std::string error;  // the whole recent error
  };
  // Item names are matched exactly: a different case or a trailing blank counts as unknown. Valid
  // DER followed by one extra byte is refused like bytes that are not DER.
  const Case cases[] = {
      {"not base64", "@@@", "commonname", 21002,
       "base64_decodebase64: Unable to decode data. The data is not valid Base64.\n" + p +
           "An error occured trying to base64 decode the pkcs7 input.\n"},
      {"not DER", zmrtest::toBase64("not a pkcs7"), "commonname", 8001,
       p + "An error occured trying to parse the der encoded pkcs7 input to pkcs7 structure.\n"},
      {"trailing bytes", zmrtest::toBase64(zmrtest::makePkcs7Der(zmrtest::pkcs7For(pki->endUser)) + "x"), "commonname",
       8001, p + "An error occured trying to parse the der encoded pkcs7 input to pkcs7 structure.\n"},
      {"signedData type without its content", zmrtest::toBase64(der::seq(der::oid("1.2.840.113549.1.7.2"))),
       "commonname", 8002, p + "The pkcs7 does not contain any information about signer(s).\n"},
      {"no SignerInfo", zmrtest::makePkcs7Base64(noSigners), "commonname", 8002,
       p + "The pkcs7 does not contain any information about signer(s).\n"},
      {"signer certificate not carried", zmrtest::makePkcs7Base64(withoutCert), "commonname", 8003,
       p + "Did not find the signing certificate from the pkcs7 signing information\n"},
      {"unknown item", good, "nosuchitem", 8004, p + "The requested item is not among those which can be retrieved\n"},
      {"item in another case", good, "CommonName", 8004,
       p + "The requested item is not among those which can be retrieved\n"},
      {"item with a trailing blank", good, "commonname ", 8004,
       p + "The requested item is not among those which can be retrieved\n"},
      {"no signing time", signedBy(pki->endUser, false), "signingtime", 8004, p + "Error retrieving info item\n"},
      {"no signing time, long", signedBy(pki->endUser, false), "signingtimelongstring", 8004,
       p + "Error retrieving info item\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from "stale" shows that each failure clears out.
    std::string out = "stale";
    EXPECT_EQ(c.code, info(c.pkcs7, c.item, out));
    EXPECT_EQ("", out);
    EXPECT_EQ(c.error, zmrtest::takeRecentError());
  }
  // Only the export takes a number: a closed one stops there.
  char* text = nullptr;
  EXPECT_EQ(2009, zmr_getpkcs7info(999, good.c_str(), 13 /* commonname */, &text));
}

TEST_F(Pkcs7Info, ReaderFailuresKeepTheirCodeAndNameTheItem) {
  // A certificate without any of the optional fields, with an EC key and
  // neither authentication nor signing usage.
  zmrtest::CertSpec bare;
  // Only a country, an EC key and key encipherment, so each listed reader finds nothing it needs.
  bare.subject = {{"C", "NO"}};
  bare.keyType = "ec";
  bare.keyUsage = 0x20;  // keyEncipherment
  TestCert cert = zmrtest::makeCert(bare, &pki->ca);
  const std::string pkcs7 = signedBy(cert);
  auto line = [](const char* what) {
    return std::string("getpkcs7info_getpkcs7info: An error occured trying to retrieve the ") + what +
           " from the certificate\n";
  };
  struct Case {
    const char* item;
    int code;
    std::string last;
  };
  const Case cases[] = {
      {"keyalgorithm", 6003, line("keyalgorithm")},
      {"uniqueid", 6004, line("uniqueid")},
      {"originator", 6005, line("originator")},
      {"bankname", 6006, line("bankname")},
      {"dateofbirth", 6007, line("dateofbirth")},
      {"commonname", 6011, line("commonname")},
      {"keyusage", 6012, line("keyusage")},
      {"emailaddress", 6013, line("emailaddress")},
      {"phonenumber", 6027,
       "getpkcs7info_getpkcs7info: An error occured trying to retrieve the phonenumber from the pkcs7\n"},
  };
  // Each read returns its reader's code, not a generic one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    std::string out;
    EXPECT_EQ(c.code, info(pkcs7, c.item, out));
    std::string error = zmrtest::takeRecentError();
    // The reader's own line first, then the item's.
    ASSERT_GT(error.size(), c.last.size());
    // The certtools_ reader's line comes first, and the item's line last.
    EXPECT_EQ(0u, error.find("certtools_")) << error;
    EXPECT_EQ(c.last, error.substr(error.size() - c.last.size())) << error;
  }
  // Without certificatePolicies the policy is empty, not a failure.
  zmrtest::CertSpec nopolicy = zmrtest::endUserSpec();
  // Only the certificatePolicies are removed; the rest is the usual end-user certificate.
  nopolicy.policies.clear();
  std::string out = "stale";
  EXPECT_EQ(0, info(signedBy(zmrtest::makeCert(nopolicy, &pki->ca)), "policyoid", out)) << zmrtest::takeRecentError();
  EXPECT_EQ("", out);
}

class Signers : public Pkcs7Info {
 protected:
  // Calls getsigners through the session's state, starting at head and following next.
  int list(const signatures* head, std::optional<std::string>& out) {
    return getsigners(*zmrtest::sessionState(session), head, out);
  }
};

TEST_F(Signers, ListsEachNodeInOrder) {
  zmrtest::CertSpec nopolicy = zmrtest::endUserSpec();
  nopolicy.policies.clear();
  nopolicy.subject = {{"C", "NO"}, {"CN", "Ola Nordmann"}};
  std::string first = signedBy(pki->endUser);
  std::string second = signedBy(zmrtest::makeCert(nopolicy, &pki->ca));
  signatures tail{second.data(), nullptr, nullptr};
  // The head's second field is filled, yet the expected listing holds nothing taken from it.
  signatures head{first.data(), const_cast<char*>("ocsp is not read"), nullptr};
  // Each signer gives signing time in milliseconds, policy and common name, all joined by ";".
  const std::string one = std::string(kSigningTimeMs) + ";" + zmrtest::kPolicyPersonal + ";Kari Nordmann";

  std::optional<std::string> out;
  ASSERT_EQ(0, list(&head, out)) << zmrtest::takeRecentError();
  EXPECT_EQ(one, out);
  head.next = &tail;
  ASSERT_EQ(0, list(&head, out)) << zmrtest::takeRecentError();
  // The second signer has no policy, so its middle field is empty: the two semicolons touch.
  EXPECT_EQ(one + ";" + kSigningTimeMs + ";;Ola Nordmann", out);

  out = "stale";
  // A null head answers 0 with no text, and overwrites the stale value.
  EXPECT_EQ(0, list(nullptr, out));
  EXPECT_EQ(std::nullopt, out);
}

TEST_F(Signers, AFailingNodeEndsTheListWithItsLine) {
  std::string good = signedBy(pki->endUser);
  std::string notime = signedBy(pki->endUser, false);
  zmrtest::CertSpec nocn = zmrtest::endUserSpec();
  nocn.subject = {{"C", "NO"}};
  std::string noname = signedBy(zmrtest::makeCert(nocn, &pki->ca));
  const std::string line = "getsigners_getsigners: Error retrieving the ";
  struct Case {
    const char* name;
    char* pkcs7;
    int code;
    std::string error;
  };
  // Each failing node follows a good head. The whole listing is then withheld rather than cut
  // short. getpkcs7info's lines come before the getsigners line, which names what failed; a null
  // PKCS#7 has only the getsigners line, naming the common name.
  const Case cases[] = {
      {"no signing time", notime.data(), 8004,
       "getpkcs7info_getpkcs7info: Error retrieving info item\n" + line + "signing time from the pkcs7.\n"},
      {"no common name", noname.data(), 6011,
       "certtools_getcommonname: The commonname entry is missing or empty in the certificate\n"
       "getpkcs7info_getpkcs7info: An error occured trying to retrieve the commonname from the certificate\n" +
           line + "common name from the pkcs7.\n"},
      {"no PKCS#7", nullptr, 33002, line + "common name from the pkcs7.\n"},
      {"not a PKCS#7", const_cast<char*>("bm90IGEgcGtjczc="), 8001,
       "getpkcs7info_getpkcs7info: An error occured trying to parse the der encoded pkcs7 input to pkcs7 "
       "structure.\n" +
           line + "common name from the pkcs7.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signatures bad{c.pkcs7, nullptr, nullptr};
    signatures head{good.data(), nullptr, &bad};
    std::optional<std::string> out = "stale";
    EXPECT_EQ(c.code, list(&head, out));
    EXPECT_EQ(std::nullopt, out);
    EXPECT_EQ(c.error, zmrtest::takeRecentError());
  }
}

}  // namespace
}  // namespace zmr
