// What the validation authority answers and how the library judges it:
// broken replies, error statuses and other response types, answers that
// fail the check (forged, about another certificate, stale, replayed), the
// three statuses, the additional information of a good answer, and
// OpenSSL's own responder as the real peer.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "certstatustest.h"
#include "support/verifiers.h"
#include "support/storesession.h"

using namespace certstatustest;

namespace {

// Last line of the error whenever the reply cannot be read or parsed; the broken-reply cases
// expect it after the line that names the specific fault.
constexpr const char* kReadLine =
    "getcertstatus_getcertstatus: An error occured trying to read the va response and parse it into an ocsp basic "
    "response structure\n";
// Last line of the error when the answer was parsed but failed the check; it follows the line that
// names the failed check.
constexpr const char* kVerifyLine = "getcertstatus_getcertstatus: An error occured trying verify the ocsp response\n";
// Last line of the error when the answer passes the check but reports the certificate as revoked
// or unknown.
constexpr const char* kStatusLine =
    "getcertstatus_getcertstatus: An error occured trying to retrieve the status in the ocsp response\n";

// Every test of this fixture works against one test PKI, one plain HTTP VA set-up and one open
// session, and the end user's PKCS#7 is built once and reused by every call.
class Answers : public Library {
 protected:
  // The order matters: the VA set-up is made from the PKI, the session is opened over that set-up,
  // and the PKCS#7 again needs the PKI. The false flag selects plain HTTP, as the OpenSSL test
  // below passes true for TLS.
  void SetUp() override {
    Library::SetUp();
    pki = zmrtest::makePki(2);
    setup = zmrtest::makeVaSetup("cs-answers", pki, false);
    session = open(setup);
    pkcs7 = zmrtest::endUserPkcs7(pki);
  }
  // One call about the end user (authentication) with the stand-in
  // answering as given.
  Outcome ask(zmrtest::VaStandin::Answer answer, const zmrtest::Properties& items = {}) {
    // The answer is installed before the call, so the function runs against the request that this
    // very call sends.
    setup.va->answer(std::move(answer));
    // Items of earlier calls are cleared first: a look-up returns the first item of a name, so a
    // leftover socialno or vaperf would hide the new one.
    zmr::removeinfoitems(*zmrtest::sessionState(session));
    // Every call needs the operation item; without it the library refuses with 2022 before
    // anything is sent.
    EXPECT_EQ(0, zmr::setinfoitem(*zmrtest::sessionState(session), "operation", "verifyAuth"));
    // Extra items such as ocspFormat are set after the operation.
    for (const auto& [k, v] : items) EXPECT_EQ(0, zmr::setinfoitem(*zmrtest::sessionState(session), k, v));
    return call(session, pkcs7);
  }
  // An answer made from the default good one.
  Outcome askWith(const std::function<void(zmrtest::OcspSpec&)>& change, const zmrtest::Properties& items = {}) {
    // The change is captured by value, so the answer function holds its own copy rather than a
    // reference to the caller's argument.
    return ask(
        [this, change](const zmrtest::VaRequest& r) {
          // The good answer is built from the request actually received, so it matches that
          // request; unchanged it passes with return code 0, and each case alters just one part of
          // it.
          zmrtest::OcspSpec spec = setup.va->goodSpec(r);
          change(spec);
          return zmrtest::VaStandin::reply(spec);
        },
        items);
  }

  zmrtest::TestPki pki;
  zmrtest::VaSetup setup;
  // Stays -1 until SetUp opens the session.
  int session = -1;
  std::string pkcs7;
};

// Builds a reply whose raw text is sent exactly as written; the loop below picks the server's
// behaviour by whether this field is set.
zmrtest::HttpResponse raw(const std::string& text) {
  zmrtest::HttpResponse r;
  r.raw = text;
  return r;
}

TEST_F(Answers, BrokenRepliesAndErrorStatusesGiveTheirCodes) {
  // good is a complete OCSP response about the end user and basic only a basic response; the cases
  // below wrap, cut or extend them.
  std::string good = zmrtest::makeOcspResponseDer(zmrtest::ocspFor(pki.responder, pki.endUser.get(), pki.ca.get()));
  std::string basic = zmrtest::makeOcspBasicDer(zmrtest::ocspFor(pki.responder, pki.endUser.get(), pki.ca.get()));
  // Joins a 200 status line, the headers and the body; headers must end in their own CRLF, as only
  // the blank line is added, so ok("Content-Length: 0\r\n", "") gives "HTTP/1.1 200
  // OK\r\nContent-Length: 0\r\n\r\n".
  auto ok = [](const std::string& headers, const std::string& body) {
    return raw("HTTP/1.1 200 OK\r\n" + headers + "\r\n" + body);
  };
  // A Content-Length that is exact for the body, so for good + "xx" it counts the two extra bytes
  // and only DER parsing can reject them.
  auto cl = [](const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; };
  // The cases show that 200 OK counts only on the status line, a header after the blank line is
  // not seen, the header name matches in any case (content-LENGTH gets as far as parsing), an
  // error status wins over an attached basic response, and another response type counts as no
  // basic response.
  struct Case {
    const char* name;
    zmrtest::HttpResponse reply;
    int code;
    const char* line;
  } cases[] = {
      {"404", raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), 13003,
       "The va did not respond with an http ok code (200 OK)\n"},
      {"200 OK elsewhere", raw("HTTP/1.1 302 Found\r\nX-Note: 200 OK\r\nContent-Length: 0\r\n\r\n"), 13003,
       "The va did not respond with an http ok code (200 OK)\n"},
      {"no blank line", raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"), 13004,
       "The http response from the va is not in a valid format. It is missing the duplicate cr and lf\n"},
      {"no length", ok("Content-Type: application/ocsp-response\r\n", good), 13005,
       "The http response from the va does not contain a content-length entry.\n"},
      {"length in the body only", ok("", "Content-Length: 5\r\n"), 13005,
       "The http response from the va does not contain a content-length entry.\n"},
      {"length without CR", ok("Content-Length: " + std::to_string(good.size()) + "\nX-A: b\r\n", good), 13006,
       "The http response did not contain a cr after content-length.\n"},
      {"length 0", ok("Content-Length: 0\r\n", ""), 13024,
       "The http response did not contain a valid content-length value.\n"},
      {"length not a number", ok("Content-Length: many\r\n", good), 13024,
       "The http response did not contain a valid content-length value.\n"},
      {"not DER", ok("content-LENGTH: 5\r\n", "abcde"), 13008,
       "The returned der encoded ocsp response could not be parsed to an ocsp response structure.\n"},
      {"trailing bytes", ok(cl(good + "xx"), good + "xx"), 13008,
       "The returned der encoded ocsp response could not be parsed to an ocsp response structure.\n"},
      {"status 4", zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(4)), 13008,
       "The returned der encoded ocsp response could not be parsed to an ocsp response structure.\n"},
      {"status 7", zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(7)), 13008,
       "The returned der encoded ocsp response could not be parsed to an ocsp response structure.\n"},
      {"basic that does not decode",
       zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(0, "1.3.6.1.5.5.7.48.1.1", basic.substr(0, 40))), 13008,
       "The returned der encoded ocsp response could not be parsed to an ocsp response structure.\n"},
      {"basic with trailing bytes",
       zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(0, "1.3.6.1.5.5.7.48.1.1", basic + "x")), 13008,
       "The returned der encoded ocsp response could not be parsed to an ocsp response structure.\n"},
      {"malformedRequest", zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(1)), 13018,
       "The va did not understand the ocsp request we sent.\n"},
      {"internalError", zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(2)), 13019,
       "The va responded with an ocsp internal error status.\n"},
      {"tryLater", zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(3)), 13020,
       "The va responded with an ocsp try later status.\n"},
      {"sigRequired", zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(5)), 13021,
       "The va did not find a signature of the ocsp request.\n"},
      {"unauthorized", zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(6)), 13022,
       "The va did not authorize access to certificate in request.\n"},
      {"error status with a basic response",
       zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(2, "1.3.6.1.5.5.7.48.1.1", basic)), 13019,
       "The va responded with an ocsp internal error status.\n"},
      {"successful without bytes", zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(0)), 13007,
       "The ocsp response did not contain an ocsp basic response.\n"},
      {"another type", zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(0, "1.3.6.1.5.5.7.48.1.9", basic)), 13007,
       "The ocsp response did not contain an ocsp basic response.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Raw replies are served close-delimited and the others normally; the behaviour is set on
    // every case, so no case inherits the previous one's setting.
    setup.va->server().setBehaviour(c.reply.raw ? zmrtest::Behaviour::closeDelimited : zmrtest::Behaviour::normal);
    // A copy for the answer function to capture by value.
    zmrtest::HttpResponse reply = c.reply;
    Outcome o = ask([reply](const zmrtest::VaRequest&) { return reply; });
    EXPECT_EQ(c.code, o.rc);
    // Two lines: the specific fault reported by getocspresponse, then the shared read line.
    EXPECT_EQ(std::string("getcertstatus_getocspresponse: ") + c.line + kReadLine, o.error);
    // When reading fails nothing is handed back, unlike answers that fail the check.
    EXPECT_EQ("", o.ocsp);
    // vaperf is stored for a completed exchange even when its reply is then rejected.
    EXPECT_NE("<absent>", item(session, "vaperf")) << "the exchange itself succeeded";
  }
}

TEST_F(Answers, AnswersThatFailTheCheckAreRefusedButHandedBack) {
  // A second certificate of the same CA whose serial is sixteen 0x5a bytes, so an answer about it
  // names a serial the request did not ask about (13010).
  zmrtest::CertSpec otherSpec = zmrtest::endUserSpec();
  otherSpec.serialBytes = std::vector<unsigned char>(16, 0x5a);
  zmrtest::TestCert other = zmrtest::makeCert(otherSpec, &pki.ca);
  // The genuine responder certificate paired with a different 2048-bit key, so the signature does
  // not verify against the certificate's public key (13023).
  zmrtest::TestCert forged = pki.responder;
  forged.key = zmrtest::testKey(2048, 61);
  // A responder certificate whose key usage is digital signature only, refused with 6002.
  zmrtest::CertSpec usageSpec = zmrtest::responderSpec();
  usageSpec.keyUsage = KU_DIGITAL_SIGNATURE;
  zmrtest::TestCert usage = zmrtest::makeCert(usageSpec, &pki.ca);
  // A responder certificate under the personal policy instead of the responder policy, refused
  // with 6001.
  zmrtest::CertSpec policySpec = zmrtest::responderSpec();
  policySpec.policies = {zmrtest::kPolicyPersonal};
  zmrtest::TestCert policy = zmrtest::makeCert(policySpec, &pki.ca);
  // A responder issued under a separate root outside the test PKI, so its chain fails with 13031.
  zmrtest::TestCert foreignRoot = zmrtest::makeCert(zmrtest::rootSpec("Foreign Root"));
  zmrtest::TestCert foreign = zmrtest::makeCert(zmrtest::responderSpec(), &foreignRoot);

  // Each case changes one part of the good answer; code and line are what the library must report
  // for it.
  struct Case {
    const char* name;
    std::function<void(zmrtest::OcspSpec&)> change;
    int code;
    const char* line;
  } cases[] = {
      {"replayed nonce", [](zmrtest::OcspSpec& s) { s.nonce = std::string(16, 'r'); }, 13009,
       "getcertstatus_verifyocspresponse: The nonce value in the ocsp request does not match the nonce value in the "
       "ocsp response. This indicates a replay attack\n"},
      {"another certificate of the issuer",
       [&](zmrtest::OcspSpec& s) {
         // A fresh single replaces the good one, so no field of the end user's entry remains and
         // only the certificate and its issuer are set.
         s.singles[0] = zmrtest::OcspSingleSpec{};
         s.singles[0].cert = other.get();
         s.singles[0].issuer = pki.ca.get();
       },
       13010,
       "getcertstatus_verifyocspresponse: The serial number in the ocsp request does not match the serial number "
       "responded with from the va.\n"},
      {"no certificates", [](zmrtest::OcspSpec& s) { s.certs = std::vector<const X509*>{}; }, 13011,
       "getcertstatus_verifyocspresponse: Did not find a signing certificate in the ocsp response.\n"},
      {"responder without nonRepudiation", [&](zmrtest::OcspSpec& s) { s.signer = &usage; }, 6002,
       "getcertstatus_verifyocspresponse: The usageextensions does not match expected values for VA signing "
       "certificate.\n"},
      {"responder of another policy", [&](zmrtest::OcspSpec& s) { s.signer = &policy; }, 6001,
       "getcertstatus_verifyocspresponse: The signing certificate retrieved from the server does not contain the VA "
       "OCSP responder certificate policy oid\n"},
      {"forged: the genuine certificate, another key", [&](zmrtest::OcspSpec& s) { s.signer = &forged; }, 13023,
       "getcertstatus_verifyocspresponse: An error occured verifying the ocsp response using OCSP_basic_verify.\n"},
      {"responder of a foreign root", [&](zmrtest::OcspSpec& s) { s.signer = &foreign; }, 13031,
       "pkcs7tools_verifyocspresponse: The VA certificate in the OCSP response did not verify.\n"},
      {"stale",
       [](zmrtest::OcspSpec& s) {
         // thisUpdate lies three days and nextUpdate two days in the past (86400 seconds a day),
         // so the answer is already past its nextUpdate (13033).
         s.singles[0].thisUpdateOffset = -3 * 86400;
         s.singles[0].nextUpdateOffset = -2 * 86400;
       },
       13033, "getcertstatus_verifyocspresponse: The ocsp response has passed its nextUpdate time.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = askWith(c.change);
    EXPECT_EQ(c.code, o.rc);
    // The check's own line, then the shared verify line.
    EXPECT_EQ(std::string(c.line) + kVerifyLine, o.error);
    EXPECT_FALSE(o.ocsp.empty()) << "the answer is handed back as read";
    // A refused answer pushes no additional-information items.
    EXPECT_EQ("<absent>", item(session, "socialnoerr"));
  }
}

// Besides the good answer, revoked and unknown each run twice, once in the default format and once
// with ocspFormat set to OCSP_RFC6960_COMPATIBLE.
TEST_F(Answers, StatusesAndTheAnswerHandedBack) {
  // Good: the answer comes back byte for byte, with the exchange's time.
  std::string sent;
  // sent keeps the basic response the answer carried, to compare with what the library hands back.
  Outcome o = ask([&](const zmrtest::VaRequest& r) {
    zmrtest::OcspSpec spec = setup.va->goodSpec(r);
    sent = zmrtest::makeOcspBasicDer(spec);
    // Status 0 wraps sent under the same response type that the broken-reply cases use for basic
    // responses.
    return zmrtest::VaStandin::reply(zmrtest::makeOcspEnvelopeDer(0, "1.3.6.1.5.5.7.48.1.1", sent));
  });
  EXPECT_EQ(0, o.rc) << o.error;
  EXPECT_EQ("", o.error);
  // o.ocsp is base64; decoded it equals the basic response byte for byte, not the whole envelope.
  EXPECT_EQ(sent, zmrtest::fromBase64(o.ocsp));
  // Without RFC 6960 mode no full response is returned.
  EXPECT_FALSE(o.fullocsp.has_value());
  std::string perf = item(session, "vaperf");
  EXPECT_FALSE(perf.empty());
  // vaperf holds only decimal digits.
  EXPECT_EQ(std::string::npos, perf.find_first_not_of("0123456789")) << perf;

  // Revoked and unknown: the answer is handed back (and the full response
  // in RFC 6960 mode), no additional information is read.
  struct Case {
    int status;
    int code;
    const char* line;
  } cases[] = {
      {V_OCSP_CERTSTATUS_REVOKED, 13012,
       "getcertstatus_getocspresponsestatus: The certificate in request is revoked.\n"},
      {V_OCSP_CERTSTATUS_UNKNOWN, 13014,
       "getcertstatus_getocspresponsestatus: The va could not decide the status of the certificate in request.\n"},
  };
  for (const Case& c : cases) {
    for (bool rfc : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.code << (rfc ? " rfc6960" : ""));
      zmrtest::Properties items;
      // ocspFormat turns on RFC 6960 mode for this call only, as ask clears the items before each
      // call.
      if (rfc) items.emplace_back("ocspFormat", "OCSP_RFC6960_COMPATIBLE");
      o = askWith(
          [&](zmrtest::OcspSpec& s) {
            // The answer carries a good social-number status and data, so a socialno item would
            // show they were read despite the status.
            s.singles[0].status = c.status;
            s.extensions = {zmrtest::additionalStatus(zmrtest::kOidSocialNo, "ok"),
                            zmrtest::additionalData(zmrtest::kOidSocialNo, "01017012345")};
          },
          items);
      EXPECT_EQ(c.code, o.rc);
      EXPECT_EQ(std::string(c.line) + kStatusLine, o.error);
      EXPECT_FALSE(o.ocsp.empty());
      EXPECT_EQ(rfc, o.fullocsp.has_value());
      if (rfc) {
        std::string full = zmrtest::fromBase64(o.fullocsp.value_or(""));
        // The full response contains the very bytes that o.ocsp carries.
        EXPECT_NE(std::string::npos, full.find(zmrtest::fromBase64(o.ocsp)));
      }
      EXPECT_EQ("<absent>", item(session, "socialno"));
      EXPECT_EQ("<absent>", item(session, "socialnoerr"));
    }
  }
}

// The cases show that a status of ok, OK or Ok pushes every non-empty data item of the answer in
// the answer's order, once per good status; other status text, such as oK, becomes the name's err
// item; data without a status pushes nothing; "Extension not present" appears only when the answer
// has no extensions at all, nonce included.
TEST_F(Answers, AdditionalInformationOfAGoodAnswer) {
  using zmrtest::additionalData;
  using zmrtest::additionalStatus;
  using zmrtest::kOidAccountNo;
  using zmrtest::kOidOrganisationNo;
  using zmrtest::kOidSocialNo;
  using Items = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::vector<zmrtest::OcspExtensionSpec> extensions;
    bool nonce;
    Items expected;  // the items of the six names, in the order pushed
  } cases[] = {
      {"no extensions at all",
       {},
       false,
       {{"socialnoerr", "Extension not present"},
        {"accountnoerr", "Extension not present"},
        {"organisationnoerr", "Extension not present"}}},
      {"only the nonce", {}, true, {}},
      {"account ok delivers every data item",
       {additionalData(kOidSocialNo, "01017012345"), additionalStatus(kOidAccountNo, "ok"),
        additionalData(kOidAccountNo, "1234.56.78903")},
       true,
       {{"socialno", "01017012345"}, {"accountno", "1234.56.78903"}}},
      {"status texts name their item",
       {additionalStatus(kOidSocialNo, "No such person"), additionalStatus(kOidOrganisationNo, "Not registered"),
        additionalData(kOidSocialNo, "01017012345")},
       true,
       {{"socialnoerr", "No such person"}, {"organisationnoerr", "Not registered"}}},
      {"OK and Ok, empty data skipped",
       {additionalStatus(kOidOrganisationNo, "OK"), additionalData(kOidOrganisationNo, ""),
        additionalData(kOidAccountNo, "42")},
       false,
       {{"accountno", "42"}}},
      {"data without status", {additionalData(kOidSocialNo, "01017012345")}, false, {}},
      {"ok in another case is a status text", {additionalStatus(kOidAccountNo, "oK")}, false, {{"accountnoerr", "oK"}}},
      {"each good status delivers the data again, in the response's order",
       {additionalData(kOidOrganisationNo, "987654321"), additionalStatus(kOidSocialNo, "ok"),
        additionalStatus(kOidOrganisationNo, "Not registered"), additionalData(kOidSocialNo, "01017012345"),
        additionalStatus(kOidAccountNo, "Ok")},
       false,
       {{"organisationno", "987654321"},
        {"socialno", "01017012345"},
        {"organisationnoerr", "Not registered"},
        {"organisationno", "987654321"},
        {"socialno", "01017012345"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = askWith([&](zmrtest::OcspSpec& s) {
      // Dropping the nonce still gives 0, so an absent nonce is accepted where a mismatched one
      // fails with 13009.
      if (!c.nonce) s.nonce.reset();
      s.extensions = c.extensions;
    });
    EXPECT_EQ(0, o.rc) << o.error;
    // A look-up gives the first item of a name: the order is what counts.
    const std::set<std::string> names = {"socialno",    "accountno",    "organisationno",
                                         "socialnoerr", "accountnoerr", "organisationnoerr"};
    Items stored;
    std::string key, value;
    // Reads the items one index at a time with the empty pattern, stopping at the first non-zero
    // return, and keeps only the six names in the order they were pushed.
    for (int i = 0; zmr::wildcard_popinfoitem(*zmrtest::sessionState(session), "", i, key, value) == 0; ++i)
      if (names.count(key) != 0) stored.emplace_back(key, value);
    EXPECT_EQ(c.expected, stored);
  }
}

// Fills the item store so that the vaperf push after the exchange finds no room; with a limit of
// 4, for example, operation and k1 to k3 fill it.
TEST_F(Answers, FullInfoItemsFailTheTimePush) {
  ASSERT_EQ(0, zmr::removeinfoitems(*zmrtest::sessionState(session)));
  ASSERT_EQ(0, zmr::setinfoitem(*zmrtest::sessionState(session), "operation", "verifyAuth"));
  // Starts at 1 because operation already takes one slot.
  for (int i = 1; i < zmr::kMaxInfoItems; ++i)
    ASSERT_EQ(0, zmr::setinfoitem(*zmrtest::sessionState(session), "k" + std::to_string(i), "v"));
  setup.va->answer(nullptr);
  Outcome o = call(session, pkcs7);
  EXPECT_EQ(2023, o.rc);
  // The failed push is the only error line.
  EXPECT_EQ("getcertstatus_getcertstatus: Failed to push perf time information as infoitem.\n", o.error);
}

// OpenSSL's responder as the validation authority, over plain HTTP and TLS.
TEST_F(Answers, OpensslResponderAsThePeer) {
  // Two more end-user certificates of the same CA: revoked is listed as revoked in the responder's
  // index, unlisted is left out.
  zmrtest::TestCert revoked = zmrtest::makeCert(zmrtest::endUserSpec(), &pki.ca);
  zmrtest::TestCert unlisted = zmrtest::makeCert(zmrtest::endUserSpec(), &pki.ca);
  std::string good = pkcs7;
  std::string bad = zmrtest::endUserPkcs7(pki, &revoked);
  std::string unknown = zmrtest::endUserPkcs7(pki, &unlisted);
  zmrtest::OpensslResponder responder;
  // endUser is listed as good and revoked as revoked; unlisted is absent, so OpenSSL answers
  // unknown (13014).
  responder.index = {{pki.endUser.get(), false}, {revoked.get(), true}};

  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // Each mode gets its own set-up, so the request count checked below covers only this mode.
    zmrtest::VaSetup peer = zmrtest::makeVaSetup(tls ? "cs-openssl-tls" : "cs-openssl", pki, tls);
    int s = open(peer);
    peer.va->useOpenssl(responder);
    // The operation item stays set across all four calls of this mode.
    ASSERT_EQ(0, zmr::setinfoitem(*zmrtest::sessionState(s), "operation", "verifyAuth"));
    Outcome o = call(s, good);
    EXPECT_EQ(0, o.rc) << o.error;
    o = call(s, bad);
    EXPECT_EQ(13012, o.rc) << o.error;
    o = call(s, unknown);
    EXPECT_EQ(13014, o.rc) << o.error;

    // A copy of the same responder with noCerts set, so its answer carries no certificates and no
    // signing certificate is found (13011).
    zmrtest::OpensslResponder bare = responder;
    bare.noCerts = true;
    peer.va->useOpenssl(bare);
    o = call(s, good);
    EXPECT_EQ(13011, o.rc) << o.error;
    // Three requests answered by the full responder and one by bare.
    EXPECT_EQ(4u, peer.va->requests().size());
    EXPECT_EQ(0, zmr::closesession(s));
  }
}

// In RFC 6960 mode the answer's own certificates may complete the
// responder's chain: with only the root trusted, OpenSSL's answer that
// carries the issuing CA verifies in that mode alone.
TEST_F(Answers, Rfc6960ModeLetsTheAnswerCarryTheChain) {
  zmrtest::VaSetup peer = zmrtest::makeVaSetup("cs-openssl-rother", pki, true);
  // The trust store directory is emptied and refilled with the root alone, so the issuing CA is
  // not trusted locally.
  std::filesystem::remove_all(peer.merchant.truststore);
  mkdir(peer.merchant.truststore.c_str(), 0755);
  ASSERT_TRUE(zmrtest::writeTrustStore(peer.merchant.truststore, {pki.root.get()}));
  int s = open(peer);
  zmrtest::OpensslResponder responder;
  responder.index = {{pki.endUser.get(), false}};
  responder.rother = true;
  peer.va->useOpenssl(responder);

  ASSERT_EQ(0, zmr::setinfoitem(*zmrtest::sessionState(s), "operation", "verifySign"));
  Outcome o = call(s, pkcs7);
  // In the default mode the responder's chain cannot be completed from the trust store, giving
  // 13031.
  EXPECT_EQ(13031, o.rc) << o.error;
  // The format item stays in the session, so the second call runs in RFC 6960 mode.
  ASSERT_EQ(0, zmr::setinfoitem(*zmrtest::sessionState(s), "ocspFormat", "OCSP_RFC6960_COMPATIBLE"));
  o = call(s, pkcs7);
  EXPECT_EQ(0, o.rc) << o.error;
  ASSERT_TRUE(o.fullocsp.has_value());
  // The request of that mode carries the format flag extension with the format name as its value.
  EXPECT_EQ("OCSP_RFC6960_COMPATIBLE", peer.va->requests().back().extension(zmrtest::kOidRfc6960Flag).value_or(""));
  EXPECT_EQ(0, zmr::closesession(s));
}

}  // namespace
