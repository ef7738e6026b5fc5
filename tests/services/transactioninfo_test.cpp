// Transaction information against the stand-in services host over TLS:
// the signed, encrypted request it opens, the answer's items as info items,
// and every way the request or the answer can fail.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <functional>

#include "services/life/lifeops.h"
#include "services/items/itemsops.h"
#include "services/transactioninfo/transactioninfoops.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "support/storesession.h"
#include "support/merchantvariants.h"
#include "support/recenterror.h"
#include "support/servicesstandin.h"

namespace zmr {
namespace {

namespace tx = zmrtest::tx;
using zmrtest::SdmRequest;
using zmrtest::ServicesAnswer;
using zmrtest::ServicesStandin;

// Shorthand for the recent error text, read after each call under check. The tests expect it to
// hold only the text of the latest call: a successful exchange must leave it empty. Calling it and
// ignoring the result moves past errors that are not being checked.
std::string taken() { return zmrtest::takeRecentError(); }

int openSession(const zmrtest::MerchantFiles& m) {
  // s starts at -1 so a number that opensession never wrote fails the caller's ASSERT_GE. A
  // failing open is only a non-fatal expectation, with the error text appended, so the function
  // still returns.
  int s = -1;
  EXPECT_EQ(0, opensession(s, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, -1))
      << taken();
  return s;
}

// Every info item of the calling thread, in order (names in lower case).
tx::Form items(const Session& s) {
  tx::Form out;
  int n = 0;
  // The empty pattern counts every item. If counting fails, n stays 0 and the result is empty.
  wildcard_countinfoitems(s, "", &n);
  for (int i = 0; i < n; ++i) {
    std::string k, v;
    // Items are read by index. An item whose read fails is left out and the loop goes on, so the
    // result can be shorter than n.
    if (wildcard_popinfoitem(s, "", i, k, v) == 0) out.emplace_back(k, v);
  }
  return out;
}

class TransactionInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services exchange needs the development central key of slot 1 compiled in. Without it
    // the whole fixture stops here with the hint in the message.
    ASSERT_TRUE(zmrtest::devCentralKey(1)) << "the build has no development central keys (cmake/centralkeys.cmake)";
    ASSERT_EQ(0, initialize(nullptr));
  }
  void TearDown() override {
    // The session reference is dropped before finalize, so it is not held across the library's
    // shutdown.
    state.reset();
    finalize();
  }
  void open(int environment, const std::string& tag = "txinfo") {
    setup = zmrtest::makeServicesSetup(tag, environment);
    session = openSession(setup.merchant);
    ASSERT_GE(session, 0);
    state = zmrtest::sessionState(session);
    // Starting from an empty item list means items() afterwards shows only what the call under
    // test stored.
    removeallinfoitems(*state);
  }
  ServicesStandin& host() { return *setup.host; }

  zmrtest::ServicesSetup setup;
  int session = -1;
  SessionRef state;
};

TEST_F(TransactionInfo, ExchangeInEnvironmentsOneAndTwo) {
  for (int environment : {1, 2}) {
    SCOPED_TRACE(environment);
    open(environment, "txinfo-env" + std::to_string(environment));
    // The next check shows how answer names map to stored names. abcname becomes name, xabc.date
    // becomes .date, abc becomes the empty name, and other is dropped. Values pass through
    // unchanged, even with &, = and %.
    host().answer({.items = {{"abcname", "x y&z=%"}, {"other", "skipped"}, {"xabc.date", "2024-01-02"}, {"abc", "v"}}});
    // The space and comma in the oids test form encoding. They reach the signed text as + and %2C.
    ASSERT_EQ(0, gettransactioninfo(*state, "abc", "1.2.3 4,5")) << taken();
    EXPECT_EQ((tx::Form{{"name", "x y&z=%"}, {".date", "2024-01-02"}, {"", "v"}}), items(*state));

    std::vector<SdmRequest> seen = host().requests();
    ASSERT_EQ(1u, seen.size());
    const SdmRequest& r = seen[0];
    EXPECT_EQ("/zelmor/transactiondata/", r.http.path);
    EXPECT_EQ("application/x-www-form-urlencoded; charset=iso-8859-1", r.http.header("Content-Type").value_or(""));
    EXPECT_EQ((std::vector<std::string>{"encKey", "encData", "encAuth"}), tx::names(r.outer));
    ASSERT_TRUE(r.opened) << r.why;
    EXPECT_EQ((std::vector<std::string>{"key", "oids", "certinfo", "serverinfo", "params", "signature"}),
              tx::names(r.fields));
    EXPECT_EQ("abc", r.field("key"));
    EXPECT_EQ("1.2.3 4,5", r.field("oids"));
    // params is the base64 of the comma-joined names of the fields before it, in form order.
    EXPECT_EQ(tx::b64("key,oids,certinfo,serverinfo,params"), r.field("params"));
    EXPECT_TRUE(r.popValid);
    EXPECT_TRUE(r.signatureValid);  // over the form up to "&signature="
    EXPECT_EQ(0u, r.plain.rfind("key=abc&oids=1.2.3+4%2C5&certinfo=", 0)) << r.plain;
    EXPECT_EQ(0u, r.field("serverinfo").value_or("").rfind("serverInfo=", 0));
    std::string popinfo;
    // certinfo must decode as base64, and its text must begin with the issuer.
    ASSERT_TRUE(tx::unb64(r.field("certinfo").value_or(""), popinfo));
    EXPECT_EQ(0u, popinfo.rfind("issuer=", 0)) << popinfo;
    // The request carries a nonce. The failure test below builds answers that echo it or leave it
    // out.
    EXPECT_NE("", ServicesStandin::nonceOf(r));
    EXPECT_EQ("", taken());
    // open() starts a new session for each environment, so each pass closes its own.
    closesession(session);
  }
}

TEST_F(TransactionInfo, RepliesAndAnswersThatFail) {
  open(2);
  // Answers carrying the request's nonce, and ones as they stand.
  auto withNonce = [](std::string rest) {
    // Answers made this way pass the nonce check, so the case reaches payload parsing.
    return [rest](const SdmRequest& r) { return "nonce=" + ServicesStandin::nonceOf(r) + rest; };
  };
  auto asIs = [](std::string text) { return [text](const SdmRequest&) { return text; }; };
  // A status line and one header with no blank line after them. Cases append their own headers and
  // body, or none.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  const std::string payloadLine = "transactioninfo::gettransactioninfo - Error parsing payload from servicehost.\n";
  const std::string nonceLines =
      "transactioninfo::verify_nonce: Nonce in response not equal to nonce in request.\n"
      "transactioninfo::gettransactioninfo - Response validation error.\n";
  const std::string decryptLine = "transactioninfo::gettransactioninfo: Error decrypting response.\n";
  // Each case runs against the same open session. The case whose host texts contain %d and %s%n%s
  // shows those texts copied verbatim into the error.
  const struct {
    const char* name;
    ServicesAnswer answer;
    int code;
    std::string error;  // the whole recent error, or (after "...") its end
  } cases[] = {
      {"no header end",
       {.rawHttp = ok + "encData=a&encAuth=b"},
       42000,
       "transactioninfo::parseresponse: Incorrect response from COI.\n"
       "transactioninfo::gettransactioninfo - Error parsing response from servicehost.\n"},
      {"clear error with message",
       {.clearFields = {{"ErrorCode", "17"}, {"ErrorMsg", "Unknown"}}},
       42000,
       "transactioninfo::gettransactioninfo - Unencrypted error returned from servicehost.\n"
       "transactioninfo::gettransactioninfo: Unknown (17)."},
      {"clear error without message",
       {.clearFields = {{"ErrorCode", "17"}}, .withEncData = false},
       42000,
       "transactioninfo::gettransactioninfo - Unencrypted error returned from servicehost.\n"},
      {"clear error texts are data",
       {.clearFields = {{"ErrorCode", "%d"}, {"ErrorMsg", "%s%n%s"}}},
       42000,
       "transactioninfo::gettransactioninfo - Unencrypted error returned from servicehost.\n"
       "transactioninfo::gettransactioninfo: %s%n%s (%d)."},
      {"no encAuth",
       {.withEncAuth = false},
       41000,
       "transactioninfo::gettransactioninfo: Unable to extract encAuth from response.\n"},
      {"no encData",
       {.withEncData = false},
       41000,
       "transactioninfo::gettransactioninfo: Unable to extract encData from response.\n"},
      {"encData not base64",
       {.rawHttp = ok + "Content-Length: 25\r\n\r\nencData=%21%21&encAuth=AA"},
       21002,
       "..." + decryptLine},
      {"tag of the wrong length",
       {.rawHttp = ok + "Content-Length: 29\r\n\r\nencData=AAAAAAAA&encAuth=AAAA"},
       40050,
       "..." + decryptLine},
      {"a flipped tag bit",
       {.flipTagBit = true},
       40051,
       "decrypttransactiondata::decrypttransactionresponse: Unable to verify authenticity of received message.\n" +
           decryptLine},
      {"another nonce", {.answerText = asIs("nonce=AAAA&data=")}, 42001, nonceLines},
      {"no nonce", {.answerText = asIs("data=abcx%3D1")}, 42001, nonceLines},
      {"nothing after the nonce", {.answerText = withNonce("")}, 42001, nonceLines},
      {"the nonce with more behind it", {.answerText = withNonce("x&data=")}, 42001, nonceLines},
      {"no data", {.answerText = withNonce("&payload=abcx%3D1")}, 42000, payloadLine},
      {"payload not decodable", {.answerText = withNonce("&data=abcx%3D1%ZZ")}, 42000, payloadLine},
      {"value not decodable", {.answerText = withNonce("&data=abcy%3D1%26abcx%3D%25ZZ")}, 42000, payloadLine},
      {"name not decodable", {.answerText = withNonce("&data=abcy%3D1%26abc%25ZZ%3D1")}, 42000, payloadLine},
      {"second decoding fails", {.answerText = withNonce("&data=abcy%3D1%26abcx%3D%2525ZZ")}, 42000, payloadLine},
      {"empty payload", {.answerText = withNonce("&data=")}, 0, ""},
      {"names without the key", {.answerText = withNonce("&data=x%3D1%26ab%3D2")}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host().answer(c.answer);
    // Raw HTTP answers go out with close-delimited behaviour and all others with normal behaviour.
    // Setting it for every case keeps one case's behaviour from carrying into the next.
    host().server().setBehaviour(c.answer.rawHttp ? zmrtest::Behaviour::closeDelimited : zmrtest::Behaviour::normal);
    EXPECT_EQ(c.code, gettransactioninfo(*state, "abc", "1.2.3"));
    std::string error = taken();
    // A leading "..." checks only the end of the error. For example, "..." plus the decrypt line
    // requires the error to end with that line, while the decoder's earlier lines are not pinned.
    if (c.error.rfind("...", 0) == 0) {
      std::string end = c.error.substr(3);
      EXPECT_TRUE(error.size() >= end.size() && error.compare(error.size() - end.size(), end.size(), end) == 0)
          << error;
    } else {
      EXPECT_EQ(c.error, error);
    }
    // Nothing is stored even where a good item comes first, as abcy=1 does in the decoding cases.
    // Both successful cases store nothing too: the payload is empty, or it has no name containing
    // abc.
    EXPECT_EQ(tx::Form{}, items(*state));  // nothing stored
  }
  // One request per case reached the host, so every failure above comes after sending.
  EXPECT_EQ(sizeof cases / sizeof cases[0], host().requests().size());
}

TEST_F(TransactionInfo, TagFitsButThePaddingDoesNot) {
  open(1);
  host().answer({.made = [](const SdmRequest& r) {
    // One block that decrypts to zeros: a padding byte of 0, under a good tag.
    tx::SubKeys k = tx::responseKeys(r.basekey);
    // Encrypting 16 zero bytes and keeping only the first 16 bytes of output gives a single block.
    // Its plaintext is all zeros, so its last byte, read as the pad length, is 0.
    std::string cipher = tx::aesEncrypt(k.enc, k.iv, std::string(16, '\0')).substr(0, 16);
    zmrtest::HttpResponse out;
    // The tag is HMAC-SHA1 over exactly this ciphertext under the MAC key. Authenticity passes and
    // the failure comes from the padding alone.
    out.body = tx::renderForm({{"encData", tx::b64(cipher)}, {"encAuth", tx::b64(tx::hmacSha1(k.mac, cipher))}});
    return out;
  }});
  int rc = gettransactioninfo(*state, "abc", "1");
  // Any code from 23001 to 23003 is accepted for a bad pad.
  EXPECT_TRUE(rc >= 23001 && rc <= 23003) << rc;
  std::string error = taken();
  EXPECT_NE(std::string::npos, error.find("transactioninfo::gettransactioninfo: Error decrypting response.\n"))
      << error;
  EXPECT_EQ(tx::Form{}, items(*state));
}

TEST_F(TransactionInfo, NetworkFailure) {
  open(1);
  host().server().setBehaviour(zmrtest::Behaviour::reset);
  EXPECT_EQ(35011, gettransactioninfo(*state, "abc", "1.2.3"));
  // The transport's line comes first, then the services line.
  EXPECT_EQ(
      "http_post: Connection error\n"
      "transactioninfo::gettransactioninfo: Error communicating with servicehost.\n",
      taken());
}

TEST_F(TransactionInfo, FullItemStoreKeepsWhatWasStored) {
  open(1);
  // 498 fillers leave room for two more items. The check below finds the store holding exactly
  // 500.
  for (int i = 0; i < 498; ++i) ASSERT_EQ(0, pushinfoitem(*state, "filler" + std::to_string(i), "x"));
  host().answer({.items = {{"abc1", "a"}, {"abc2", "b"}, {"abc3", "c"}}});
  // The third answer item does not fit. The call fails with 2023, but the two items stored before
  // it stay, their names stripped of abc.
  EXPECT_EQ(2023, gettransactioninfo(*state, "abc", "1.2.3"));
  EXPECT_EQ("transactioninfo::gettransactioninfo: Error storing payload item in session store.\n", taken());
  tx::Form stored = items(*state);
  ASSERT_EQ(500u, stored.size());
  EXPECT_EQ((tx::Form{{"1", "a"}, {"2", "b"}}), tx::Form(stored.end() - 2, stored.end()));
}

TEST_F(TransactionInfo, RefusedBeforeSending) {
  open(1);
  closesession(session);
  // A closed number is refused by the exported call before anything is sent.
  EXPECT_EQ(2009, zmr_gettransactioninfo(session, "abc", "1", ""));

  // Environment 3 has no services key built in: its servicehostdns is
  // never reached. An environment of 0 (no self-signed CA) neither.
  zmrtest::ServicesSetup env3 = zmrtest::makeServicesSetup("txinfo-env3", 3);
  SessionRef s3 = zmrtest::sessionState(openSession(env3.merchant));
  EXPECT_EQ(42002, gettransactioninfo(*s3, "abc", "1"));
  EXPECT_EQ("transactioninfo::gettransactioninfo: An error occured trying to get the public key.\n", taken());
  std::string url;
  EXPECT_EQ(42002, getservicesurl(*s3, url));
  // Neither the transaction call nor the URL lookup reached the host.
  EXPECT_EQ(0u, env3.host->requests().size());
  // Changing the environment on the live session state takes effect on the next call without
  // reopening.
  s3->environment = 0;
  EXPECT_EQ(42002, gettransactioninfo(*s3, "abc", "1"));
  EXPECT_EQ(42002, getservicesurl(*s3, url));
  taken();

  // A sign-only key file, and an authentication certificate without CN.
  zmrtest::CertSpec nocn = zmrtest::merchantAuthSpec();
  // Removes every CN entry from the authentication subject.
  std::erase_if(nocn.subject, [](const zmrtest::NameEntry& e) { return e.field == "CN"; });
  zmrtest::ServicesSetup signonly = zmrtest::servicesSetupFor(
      zmrtest::writeMerchantFiles("txinfo-signonly", zmrtest::makePki(1), zmrtest::dropAuthenticationPair), 1);
  zmrtest::ServicesSetup anonymous = zmrtest::servicesSetupFor(
      zmrtest::writeMerchantFiles("txinfo-nocn", zmrtest::makeMerchantPki(1, nocn, zmrtest::merchantSignSpec())), 1);
  SessionRef so = zmrtest::sessionState(openSession(signonly.merchant)),
             sa = zmrtest::sessionState(openSession(anonymous.merchant));
  // Without an authentication certificate, building certinfo fails with 2043.
  EXPECT_EQ(2043, gettransactioninfo(*so, "abc", "1"));
  EXPECT_EQ(
      "gettag_getpopinfo: The auth certificate could noe be found.\n"
      "transactioninfo::gettransactioninfo: Error fetching certificate info.\n",
      taken());
  // With the CN missing, building serverinfo fails with 6011.
  EXPECT_EQ(6011, gettransactioninfo(*sa, "abc", "1"));
  EXPECT_EQ(
      "certtools_getcommonname: The commonname entry is missing or empty in the certificate\n"
      "gettag_getserverinfo: An error occured retrieving the common name from the auth certificate. \n"
      "transactioninfo::gettransactioninfo: Error fetching server info.\n",
      taken());
  // Both failures happen before sending: no request reached either host.
  EXPECT_EQ(0u, signonly.host->requests().size());
  EXPECT_EQ(0u, anonymous.host->requests().size());
}

}  // namespace
}  // namespace zmr
