// The OCSP request as the validation authority sees it, signed in
// software: CertID, extensions and their raw values, requestor name,
// certificates and signature, for both merchant key sizes and for the
// merchant's own certificate.
#include <cctype>

#include "certstatustest.h"
#include "support/storesession.h"
#include "zmr/zmr.h"

using namespace certstatustest;

namespace {

// Each case is one set of info items together with what the request must carry afterwards. The
// flag and full can differ: in RFC 6960 mode, an authentication request gets a full response back
// without sending the flag.
struct Case {
  const char* name;
  zmrtest::Properties items;
  std::optional<std::string> wanted;  // value of 1.2.3.4; nullopt: absent
  std::string billing;                // pattern; R stands for the random part
  bool flag;                          // the RFC 6960 flag is sent
  bool full;                          // a full response comes back
};

const std::vector<Case>& endUserCases() {
  // The table is built once per process and shared by both key sizes. It shows the following
  // rules. The billing text starts with A or S from the operation, then an empty field.
  // BillingPrefix replaces both of those. A traceId is appended after ';'. Only an exact "true"
  // lists an entry in the wanted extension. The ocspFormat value must match in case.
  static const std::vector<Case> cases = {
      {"plain", {{"operation", "verifyAuth"}}, std::nullopt, "A;;R", false, false},
      {"account only",
       {{"operation", "verifyAuth"}, {"addaccountno", "true"}},
       ",2.999.10.1.16.3.1",
       "A;;R",
       false,
       false},
      {"social false", {{"operation", "verifyAuth"}, {"addsocialno", "false"}}, "", "A;;R", false, false},
      {"all three",
       {{"operation", "verifyAuth"}, {"addsocialno", "true"}, {"addaccountno", "true"}, {"addorganisationno", "true"}},
       "2.999.10.1.16.3.2,2.999.10.1.16.3.1,2.999.10.1.16.3.3",
       "A;;R",
       false,
       false},
      {"exactly true",
       {{"operation", "verifyAuth"}, {"addorganisationno", "true"}, {"addaccountno", "TRUE"}, {"addsocialno", "true"}},
       "2.999.10.1.16.3.2,2.999.10.1.16.3.3",
       "A;;R",
       false,
       false},
      {"trace id", {{"operation", "verifyAuth"}, {"traceId", "trace-7"}}, std::nullopt, "A;;R;trace-7", false, false},
      {"prefix",
       {{"operation", "verifyAuth"}, {"BillingPrefix", "shop42"}, {"traceId", "t"}},
       std::nullopt,
       "shop42;R;t",
       false,
       false},
      {"prefix alone", {{"operation", "verifySign"}, {"BillingPrefix", "p"}}, std::nullopt, "p;R", false, false},
      {"signing", {{"operation", "verifySign"}}, std::nullopt, "S;;R", false, false},
      {"rfc6960 authentication",
       {{"operation", "verifyAuth"}, {"ocspFormat", "OCSP_RFC6960_COMPATIBLE"}},
       std::nullopt,
       "A;;R",
       false,
       true},
      {"rfc6960 signing",
       {{"operation", "verifySign"}, {"ocspFormat", "OCSP_RFC6960_COMPATIBLE"}},
       std::nullopt,
       "S;;R",
       true,
       true},
      {"rfc6960 in other case",
       {{"operation", "verifySign"}, {"ocspFormat", "ocsp_rfc6960_compatible"}},
       std::nullopt,
       "S;;R",
       false,
       false},
  };
  return cases;
}

// The billing text against a pattern in which R is 20 random bytes in
// base64 (27 characters and '=').
bool billingMatches(const std::string& pattern, const std::string& text) {
  // at is the index of the next character of text to consume.
  size_t at = 0;
  // next consumes one character only while text remains; on a mismatch the whole match fails at
  // once, so it does not matter that at has advanced.
  auto next = [&](auto fits) { return at < text.size() && fits(text[at++]); };
  // The cast to unsigned char keeps isalnum defined for bytes above 127.
  auto base64 = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; };
  // Literal characters must match one for one. Each R takes 20 random bytes: they make 7 base64
  // groups of 28 characters, the last of which is one '=' because 20 mod 3 is 2.
  for (char p : pattern) {
    if (p != 'R') {
      if (!next([p](char c) { return c == p; })) return false;
      continue;
    }
    for (int i = 0; i < 27; ++i)
      if (!next(base64)) return false;
    if (!next([](char c) { return c == '='; })) return false;
  }
  // The whole text must be used. For example, "A;;R" matches only texts of exactly 3 + 27 + 1 = 31
  // characters.
  return at == text.size();
}

void expectBilling(const std::string& pattern, const std::string& text) {
  EXPECT_TRUE(billingMatches(pattern, text)) << text << " against " << pattern;
}

// The expected extensions after the nonce are listed in the order the request must carry them:
// wanted, billing, flag.
void checkCase(const Case& c, const zmrtest::VaRequest& r, const Outcome& o, const zmrtest::TestPki& pki,
               const X509* asked, const char* algorithm) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(0, o.rc) << o.error;
  std::vector<std::string> expected;
  if (c.wanted) expected.push_back(zmrtest::kOidWanted);
  expected.push_back(zmrtest::kOidBilling);
  if (c.flag) expected.push_back(zmrtest::kOidRfc6960Flag);
  EXPECT_EQ(expected, checkRequest(r, pki, asked, algorithm));
  // This compares presence as well as value, so an empty wanted value is not the same as one that
  // is absent.
  EXPECT_EQ(c.wanted, r.extension(zmrtest::kOidWanted));
  std::string billing = r.extension(zmrtest::kOidBilling).value_or("");
  expectBilling(c.billing, billing);
  EXPECT_EQ(billing, o.nonce.value_or("<none>"));
  EXPECT_EQ(c.flag ? std::optional<std::string>("OCSP_RFC6960_COMPATIBLE") : std::nullopt,
            r.extension(zmrtest::kOidRfc6960Flag));
  // The full response is handed back exactly when the case expects it.
  EXPECT_EQ(c.full, o.fullocsp.has_value());
}

class Requests : public Library {
 protected:
  // One session serves every case. seen counts the requests sent so far, because each call must
  // add exactly one.
  void runAll(const std::string& tag, const zmrtest::TestPki& pki, const char* algorithm) {
    zmrtest::VaSetup setup = zmrtest::makeVaSetup(tag, pki, false);
    int s = open(setup);
    std::string pkcs7 = zmrtest::endUserPkcs7(pki);
    size_t seen = 0;
    for (const Case& c : endUserCases()) {
      // Items from the previous case are cleared, or their extensions would pile up in this one.
      ASSERT_EQ(0, zmr::removeinfoitems(*zmrtest::sessionState(s)));
      for (const auto& [k, v] : c.items) ASSERT_EQ(0, zmr::setinfoitem(*zmrtest::sessionState(s), k, v));
      Outcome o = call(s, pkcs7);
      std::vector<zmrtest::VaRequest> requests = setup.va->requests();
      ASSERT_EQ(++seen, requests.size()) << c.name;
      // back() is the request this call just made.
      checkCase(c, requests.back(), o, pki, pki.endUser.get(), algorithm);
    }

    // The merchant's own signing certificate is a signing certificate: "S"
    // and, in RFC 6960 mode, the flag; no operation item is needed.
    Case own{"own", {}, std::nullopt, "S;;R", false, false};
    // This case carries no operation item: the own-certificate call is treated as signing.
    Case ownRfc{"own rfc6960", {{"ocspFormat", "OCSP_RFC6960_COMPATIBLE"}}, std::nullopt, "S;;R", true, true};
    for (const Case* c : {&own, &ownRfc}) {
      ASSERT_EQ(0, zmr::removeinfoitems(*zmrtest::sessionState(s)));
      for (const auto& [k, v] : c->items) ASSERT_EQ(0, zmr::setinfoitem(*zmrtest::sessionState(s), k, v));
      // A null PKCS#7 makes the call ask about the merchant's own signing certificate instead of
      // an end user.
      Outcome o = call(s, std::nullopt);
      ASSERT_EQ(++seen, setup.va->requests().size());
      checkCase(*c, setup.va->requests().back(), o, pki, pki.merchantSign.get(), algorithm);
    }
    // And through the exported function.
    ASSERT_EQ(0, zmr::removeinfoitems(*zmrtest::sessionState(s)));
    char* ocsp = nullptr;
    // With no items set, the exported path must produce a request carrying only billing.
    EXPECT_EQ(0, zmr_getowncertstatus(s, &ocsp)) << takeError();
    EXPECT_NE(nullptr, ocsp);
    EXPECT_EQ(0, zmr_free(ocsp));
    ASSERT_EQ(++seen, setup.va->requests().size());
    EXPECT_TRUE(checkRequest(setup.va->requests().back(), pki, pki.merchantSign.get(), algorithm) ==
                std::vector<std::string>{zmrtest::kOidBilling});
  }
};

// A 2048-bit merchant is expected to sign with sha256WithRSAEncryption.
TEST_F(Requests, Merchant2048SignsWithSha256) { runAll("cs-req-2048", zmrtest::makePki(2), kSha256WithRsa); }

TEST_F(Requests, Merchant1024SignsWithSha1) {
  zmrtest::CertSpec auth = zmrtest::merchantAuthSpec();
  auth.keyBits = 1024;
  // Only the authentication key is made 1024-bit, yet the expected signature algorithm becomes
  // SHA-1.
  runAll("cs-req-1024", zmrtest::makeMerchantPki(2, auth, zmrtest::merchantSignSpec()), kSha1WithRsa);
}

// A request about the end user with a nonce of that many bytes.
zmr::OcspRequestPtr makeRequest(const zmrtest::TestPki& pki, size_t noncebytes) {
  // On every failure path the function returns null, and it never returns a half-built request.
  zmr::OcspRequestPtr request(OCSP_REQUEST_new());
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), pki.endUser.get(), pki.ca.get());
  // OCSP_request_add0_id takes the id only on success, so the id is freed by hand here; freeing a
  // null id does nothing.
  if (!request || id == nullptr || OCSP_request_add0_id(request.get(), id) == nullptr) {
    OCSP_CERTID_free(id);
    return nullptr;
  }
  // Every nonce byte is the same, so two requests built with equal sizes are identical before
  // signing.
  std::string nonce(noncebytes, '\x5A');
  if (OCSP_request_add1_nonce(request.get(), reinterpret_cast<unsigned char*>(nonce.data()),
                              static_cast<int>(nonce.size())) != 1)
    return nullptr;
  return request;
}

// The signed request is byte for byte the one OpenSSL's own request signer
// makes of the same request with the merchant's certificate listed (RSA
// signatures of PKCS#1 v1.5 are deterministic), for both digests and for a
// request long enough for lengths of one, two and three bytes.
TEST_F(Requests, SignedRequestIsOpensslsOwn) {
  zmrtest::CertSpec auth = zmrtest::merchantAuthSpec();
  auth.keyBits = 1024;
  const struct {
    const char* tag;
    zmrtest::TestPki pki;
    const EVP_MD* md;
  } merchants[] = {{"cs-der-2048", zmrtest::makePki(2), EVP_sha256()},
                   {"cs-der-1024", zmrtest::makeMerchantPki(2, auth, zmrtest::merchantSignSpec()), EVP_sha1()}};
  for (const auto& merchant : merchants) {
    zmrtest::VaSetup setup = zmrtest::makeVaSetup(merchant.tag, merchant.pki, false);
    int s = open(setup);
    // The sizes grow the nonce and the lengths of the structures around it. At 16 bytes the nonce
    // itself needs a short length, 300 needs two length bytes, and 70000 passes 65535, which
    // forces three.
    for (size_t noncebytes : {size_t{16}, size_t{100}, size_t{300}, size_t{70000}}) {
      SCOPED_TRACE(testing::Message() << merchant.tag << ", nonce of " << noncebytes);
      // Two identical requests are built because signing changes the one it signs.
      zmr::OcspRequestPtr ours = makeRequest(merchant.pki, noncebytes), theirs = makeRequest(merchant.pki, noncebytes);
      ASSERT_TRUE(ours && theirs);
      std::string der;
      // The library signs its copy with the session's key, giving the DER it would send.
      ASSERT_EQ(0, zmr::signocsprequest(*zmrtest::sessionState(s), ours.get(), der)) << takeError();

      const zmrtest::TestCert& signer = merchant.pki.merchantSign;
      zmr::BorrowedX509StackPtr certs(sk_X509_new_null());
      // OCSP_request_sign adds the signer and then each certificate in this stack, giving the two
      // copies that checkRequest expects.
      ASSERT_TRUE(certs && sk_X509_push(certs.get(), signer.get()) > 0);
      // Flags 0 keep the certificates in the request, as the library's request has them.
      ASSERT_EQ(1, OCSP_request_sign(theirs.get(), signer.get(), signer.key.get(), merchant.md, certs.get(), 0));
      unsigned char* expected = nullptr;
      // i2d_OCSP_REQUEST allocates the output buffer, and owner frees it.
      int n = i2d_OCSP_REQUEST(theirs.get(), &expected);
      ASSERT_GT(n, 0);
      zmr::OsslMemoryPtr<unsigned char> owner(expected);
      // Equal bytes are possible only because PKCS#1 v1.5 signatures carry no randomness.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(expected), static_cast<size_t>(n)), der);
    }
  }
}

}  // namespace
