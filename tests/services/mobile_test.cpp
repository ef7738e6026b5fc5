// Mobile transactions, status queries and SMS pushes against the stand-in
// gateway over TLS: the forms it receives, the proof of possession it
// checks, and every way the exchange can fail.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <chrono>
#include <functional>

#include "services/life/lifeops.h"
#include "services/mobile/mobileops.h"
#include "services/items/itemsops.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "support/storesession.h"
#include "support/merchantvariants.h"
#include "support/mobilestandin.h"
#include "support/recenterror.h"
#include "support/hsmmerchant.h"

namespace zmr {
namespace {

namespace tx = zmrtest::tx;
using zmrtest::GatewayRequest;
using zmrtest::HttpResponse;
using zmrtest::MobileGatewayStandin;

// recent() peeks at the recent error text and is only appended to assertion messages. taken() is
// used wherever the whole text is compared, and each take matches only the lines added since the
// previous take: at 239 and 242, each comparison sees one operation's line.
std::string recent() { return zmrtest::peekRecentError(); }
std::string taken() { return zmrtest::takeRecentError(); }

// Passes a pin only for token-backed merchants. EXPECT is used instead of ASSERT because gtest's
// ASSERT macros can only appear in functions that return void. A failed open therefore still
// returns the number, and callers check it with ASSERT_GE.
int openSession(const zmrtest::MerchantFiles& m, const char* pin = nullptr) {
  int s = -1;
  int rc = opensession(s, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr, nullptr, nullptr,
                       nullptr, nullptr, pin, -1);
  EXPECT_EQ(0, rc) << recent();
  return s;
}

// A failing ASSERT here only returns from this helper, so the calling test goes on after a
// rejected item and fails later on what it sends.
void setItems(const Session& s, const zmrtest::Properties& items) {
  for (const auto& [k, v] : items) ASSERT_EQ(0, setinfoitem(s, k, v));
}

// SetUp initializes without a token module, unlike MobileHsm at 365. TearDown drops the held
// session reference before finalize, so no reference into a session outlives the library.
class Mobile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, initialize(nullptr)); }
  void TearDown() override {
    state.reset();
    finalize();
  }

  // Each environment gets its own tag (see 72), so the merchant files and gateway of one
  // environment are kept apart from another's. The session number and its shared state are kept
  // for the test body.
  void open(int environment, const std::string& tag = "mobile") {
    setup = zmrtest::makeMobileSetup(tag, environment);
    session = openSession(setup.merchant);
    ASSERT_GE(session, 0);
    state = zmrtest::sessionState(session);
    removeallinfoitems(*state);  // the thread's items outlive the tests before
  }
  MobileGatewayStandin& gateway() { return *setup.gateway; }
  // The response is captured by value, so the handler can still return it after this call ends. It
  // answers every front-end request with the same reply until replaced.
  void answer(HttpResponse r) {
    gateway().answerFrontEnd([r](const GatewayRequest&) { return r; });
  }

  zmrtest::MobileSetup setup;
  int session = -1;
  SessionRef state;
};

TEST_F(Mobile, ActionFormWithAndWithoutSid) {
  // Both environments must produce the same form. Each pass opens its own session, which 122
  // closes before the next environment opens.
  for (int environment : {1, 2}) {
    open(environment, "mobile-env" + std::to_string(environment));
    for (bool withsid : {false, true}) {
      SCOPED_TRACE(testing::Message() << "environment " << environment << (withsid ? " with sid" : ""));
      // Items are cleared on each pass so that the sid set in one pass cannot carry into the next
      // pass's form.
      removeallinfoitems(*state);
      setItems(*state, zmrtest::mobileActionItems());
      // The sid holds '=', '&' and a space so that its encoding is exercised: at 114 it shows in
      // the signed text as s%3D1%26t+2.
      if (withsid) setItems(*state, {{"sid", "s=1&t 2"}});
      std::string reference;
      ASSERT_EQ(0, requestmobileaction(*state, reference)) << recent();
      EXPECT_EQ(MobileGatewayStandin::kReference, reference);

      const GatewayRequest r = gateway().requests().back();
      EXPECT_FALSE(r.utility);
      EXPECT_EQ("POST", r.http.method);
      // The field order is exact: the fixed fields first, sid only when the item is set, then the
      // POP fields last.
      std::vector<std::string> names = {
          "serverversion", "action",  "URL",    "phoneNumber", "phoneAlias", "merchantReference",
          "certType",      "timeout", "locale", "countryCode", "checkAlias", "synchronousCommunication"};
      if (withsid) names.push_back("sid");
      for (const char* n : {"mifv", "mitm", "popInfo", "popParameters", "popSignature"}) names.push_back(n);
      EXPECT_EQ(names, r.names());
      // popInfo and popSignature are not compared here because they vary from call to call; 112 to
      // 120 check them instead. popParameters names the signed fields in order, with sid between
      // URL and mitm only when it is set.
      const tx::Form expected = {{"serverversion", "5.2.2"},
                                 {"action", "sign"},
                                 {"URL", "https://shop.example.test/pay?x=1&y=a b"},
                                 {"phoneNumber", "+44 7700 900123"},
                                 {"phoneAlias", "alias"},
                                 {"merchantReference", "alpha beta"},
                                 {"certType", "ALL"},
                                 {"timeout", "40000"},
                                 {"locale", "en_GB"},
                                 {"countryCode", "44"},
                                 {"checkAlias", "true"},
                                 {"synchronousCommunication", "true"},
                                 {"mifv", "1.1"},
                                 {"mitm", tx::b64("merchant.example,127.0.0.1")},
                                 {"popParameters", tx::b64(withsid ? "URL,sid,mitm,popInfo" : "URL,mitm,popInfo")}};
      for (const auto& [k, v] : expected) EXPECT_EQ(v, r.field(k)) << k;
      if (withsid) {
        EXPECT_EQ("s=1&t 2", r.field("sid"));
      }

      // The proof of possession, as the gateway checks it.
      EXPECT_TRUE(r.popSignatureValid) << r.popText;
      EXPECT_TRUE(r.popParametersValid);
      // popText is the signed text in form encoding. ':' becomes %3A, '/' becomes %2F, '?' becomes
      // %3F, '&' becomes %26 and a space becomes '+'. rfind with position 0 returning 0 means the
      // text starts with the URL pair.
      EXPECT_EQ(withsid, r.popText.find("&sid=s%3D1%26t+2&") != std::string::npos) << r.popText;
      EXPECT_EQ(0u, r.popText.rfind("URL=https%3A%2F%2Fshop.example.test%2Fpay%3Fx%3D1%26y%3Da+b&", 0));
      std::string popinfo;
      // popInfo must decode from base64 to a form with exactly these four names, in this order.
      ASSERT_TRUE(tx::unb64(r.field("popInfo").value_or(""), popinfo));
      tx::Form pop;
      ASSERT_TRUE(tx::parseForm(popinfo, pop));
      EXPECT_EQ((std::vector<std::string>{"issuer", "serialnumber", "timestamp", "nonce"}), tx::names(pop));
    }
    closesession(session);
  }
}

// The options reach the gateway unchanged and unchecked: a non-numeric timeout, "no" as a boolean,
// and an empty sid that is still sent as present. The POP stays valid with all of them.
TEST_F(Mobile, ActionCarriesTheGivenOptionsAsTheyStand) {
  open(1);
  setItems(*state, zmrtest::mobileActionItems());
  setItems(*state, {{"timeout", "soon"},
                    {"locale", "nb_NO"},
                    {"countryCode", "47"},
                    {"checkAlias", "false"},
                    {"synchronousCommunication", "no"},
                    {"sid", ""}});
  std::string reference;
  ASSERT_EQ(0, requestmobileaction(*state, reference)) << recent();
  const GatewayRequest r = gateway().requests().back();
  for (const auto& [k, v] : tx::Form{{"timeout", "soon"},
                                     {"locale", "nb_NO"},
                                     {"countryCode", "47"},
                                     {"checkAlias", "false"},
                                     {"synchronousCommunication", "no"},
                                     {"sid", ""}})
    EXPECT_EQ(v, r.field(k)) << k;
  EXPECT_TRUE(r.popSignatureValid);
  EXPECT_TRUE(r.popParametersValid);
}

// Only plain decimal digits with no sign or space, in the range 1 to 2147483647, are taken.
// Leading zeros are allowed, so "0001500" gives 1500. Anything else falls back to 40000, including
// 2147483648, which is one past the 32-bit maximum.
TEST(MobileActionTimeout, OnlyAPositiveDecimalLimitsThePost) {
  const struct {
    const char* item;
    int64_t ms;
  } cases[] = {{"1500", 1500},        {"1", 1},         {"2147483647", 2147483647},
               {"2147483648", 40000}, {"0", 40000},     {"-5", 40000},
               {"", 40000},           {"12a", 40000},   {" 12", 40000},
               {"+12", 40000},        {"40000", 40000}, {"99999999999999999999", 40000},
               {"0001500", 1500}};
  for (const auto& c : cases) EXPECT_EQ(c.ms, mobileactiontimeout(c.item)) << '"' << c.item << '"';
}

// The status query sends three fields and no POP. Its body shows a space as '+' and '&' as %26.
// The SMS push adds only popInfo, not popSignature or popParameters, and passes the text
// unchanged.
TEST_F(Mobile, StatusAndSmsForms) {
  open(2);
  std::string status;
  ASSERT_EQ(0, requestmobilestatus(*state, "TX-1 &x", status)) << recent();
  EXPECT_EQ(MobileGatewayStandin::kStatus, status);
  GatewayRequest r = gateway().requests().back();
  EXPECT_EQ((tx::Form{{"serverversion", "5.2.2"}, {"action", "getStatus"}, {"transactionReference", "TX-1 &x"}}),
            r.pairs);
  EXPECT_EQ("serverversion=5.2.2&action=getStatus&transactionReference=TX-1+%26x", r.http.body);

  ASSERT_EQ(0, pushsms(*state, "TX-1", "Your code: 12 34 & more")) << recent();
  r = gateway().requests().back();
  EXPECT_EQ((std::vector<std::string>{"serverversion", "action", "transactionReference", "text", "popInfo"}),
            r.names());
  EXPECT_EQ("pushSMS", r.field("action"));
  EXPECT_EQ("TX-1", r.field("transactionReference"));
  EXPECT_EQ("Your code: 12 34 & more", r.field("text"));
  std::string popinfo;
  EXPECT_TRUE(tx::unb64(r.field("popInfo").value_or(""), popinfo));
  EXPECT_NE(std::string::npos, popinfo.find("&nonce="));
  // After two successful calls the error text is empty, so success appends nothing.
  EXPECT_EQ("", recent());
}

// What every operation appends when the gateway exchange fails.
constexpr const char* kActionLine = "requestmobileaction_requestmobileaction: Error communicating with RAVUD.\n";
constexpr const char* kStatusLine = "requestmobilestatus_requestmobilestatus: Error communicating with RAVUD.\n";

// Every failure is checked for all three operations. pushsms reports with the action's line, and
// the status query with its own.
TEST_F(Mobile, GatewayFailuresOfAllThree) {
  open(1);
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  // The codes are 36004 for a reply with no header end or a status other than 200, 36005 for an
  // empty body, 36006 when statusCode is missing and 36007 when it is nonzero. Only the last case
  // sets mobileerr, to the gateway's statusCode "17".
  const struct {
    const char* name;
    HttpResponse reply;
    int code;
    std::string senderline;
    const char* mobileerr;
  } cases[] = {
      {"no header end", MobileGatewayStandin::rawReply(ok + "statusCode=0"), 36004,
       "mgmfetools_mgmfesend: Got bad http response from RAVUD\n", nullptr},
      {"not 200", MobileGatewayStandin::rawReply("HTTP/1.1 503 Busy\r\nContent-Length: 12\r\n\r\nstatusCode=0"), 36004,
       "mgmfetools_mgmfesend: Got bad http response from RAVUD\n", nullptr},
      {"empty body", MobileGatewayStandin::rawReply(ok + "Content-Length: 0\r\n\r\n"), 36005,
       "mgmfetools_mgmfesend: Got empty response from RAVUD\n", nullptr},
      {"no statusCode", MobileGatewayStandin::reply("transactionReference=x&transactionStatus=y"), 36006,
       "mgmfetools_mgmfesend: Missing status code in RAVUD response.\n", nullptr},
      {"refused", MobileGatewayStandin::reply("statusCode=17&transactionReference=x&transactionStatus=y"), 36007,
       "mgmfetools_mgmfesend: Status code in response not OK.\n", "17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    // Raw replies are served with the closeDelimited behaviour and built replies with normal,
    // which also resets the server after a raw case.
    gateway().server().setBehaviour(c.reply.raw ? zmrtest::Behaviour::closeDelimited : zmrtest::Behaviour::normal);
    for (int op = 0; op < 3; ++op) {
      SCOPED_TRACE(op);
      removeallinfoitems(*state);
      setItems(*state, zmrtest::mobileActionItems());
      // out starts as "stale" to show that a failed action or status query empties it. pushsms has
      // no output, so op 2 skips that check.
      std::string out = "stale";
      int rc = op == 0   ? requestmobileaction(*state, out)
               : op == 1 ? requestmobilestatus(*state, "TX", out)
                         : pushsms(*state, "TX", "text");
      EXPECT_EQ(c.code, rc);
      if (op < 2) {
        EXPECT_EQ("", out);
      }
      EXPECT_EQ(c.senderline + (op == 1 ? kStatusLine : kActionLine), taken());
      std::string item;
      // popinfoitem returns 2022 when mobileerr is absent and 0 with the value when it is present.
      EXPECT_EQ(c.mobileerr ? 0 : 2022, popinfoitem(*state, "mobileerr", item));
      EXPECT_EQ(c.mobileerr ? c.mobileerr : "", item);
    }
  }
}

// statusCode 0 alone is not enough. The action needs transactionReference and fails with 37001
// without it; the status query needs transactionStatus and fails with 37002.
TEST_F(Mobile, ReplyWithoutTheAnswer) {
  open(2);
  answer(MobileGatewayStandin::reply("statusCode=0&transactionStatus=x"));
  setItems(*state, zmrtest::mobileActionItems());
  std::string out;
  EXPECT_EQ(37001, requestmobileaction(*state, out));
  EXPECT_EQ("requestmobileaction_requestmobileaction: Missing transaction reference in RAVUD response.\n", taken());
  answer(MobileGatewayStandin::reply("statusCode=0&transactionReference=x"));
  EXPECT_EQ(37002, requestmobilestatus(*state, "TX", out));
  EXPECT_EQ("requestmobilestatus_requestmobileastatus: Missing transaction status in RAVUD response.\n", taken());
  EXPECT_EQ("", out);
}

// A reset connection gives 35011 for all three. The action's error text carries the http_post and
// sender lines before its own line.
TEST_F(Mobile, TransportFailures) {
  open(1);
  setItems(*state, zmrtest::mobileActionItems());
  std::string out;
  gateway().server().setBehaviour(zmrtest::Behaviour::reset);
  EXPECT_EQ(35011, requestmobileaction(*state, out));
  EXPECT_EQ(
      std::string("http_post: Connection error\nmgmfetools_mgmfesend: Error communicating with RAVUD\n") + kActionLine,
      taken());
  EXPECT_EQ(35011, requestmobilestatus(*state, "TX", out));
  EXPECT_EQ(35011, pushsms(*state, "TX", "text"));

  // The timeout item, in milliseconds, limits the action's post.
  gateway().server().setBehaviour(zmrtest::Behaviour::stall);
  setItems(*state, {{"timeout", "1500"}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(35014, requestmobileaction(*state, out));
  // With a 1500 ms timeout the post gives up with 35014. The 20 second bound only leaves slack.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(std::string::npos, taken().find(kActionLine));
}

TEST_F(Mobile, RefusedBeforeSending) {
  open(2);
  // A missing mandatory item, in the order they are read.
  const char* items[] = {"action", "url", "phonenumber", "phonealias", "merchantreference"};
  for (const char* missing : items) {
    SCOPED_TRACE(missing);
    removeallinfoitems(*state);
    for (const auto& [k, v] : zmrtest::mobileActionItems())
      if (k != missing) setItems(*state, {{k, v}});
    std::string out;
    EXPECT_EQ(2022, requestmobileaction(*state, out));
    EXPECT_EQ(std::string("requestmobileaction_requestmobileaction: An error occured trying to get the ") + missing +
                  " parameter from merchants session store. It is mandatory.\n",
              taken());
  }
  removeallinfoitems(*state);
  setItems(*state, zmrtest::mobileActionItems());

  // Properties the session lost after opening (opening insists on them).
  auto& properties = zmrtest::sessionState(session)->properties;
  // The edits act on the live session's properties. The copy restores them before each case and
  // again at 316, so later steps see the originals.
  const auto kept = properties;
  const struct {
    const char* name;
    std::function<void()> edit;
    int code;
    const char* line;
  } cases[] = {
      {"no grantedpolicies",
       [&] { std::erase_if(properties, [](const auto& p) { return p.first == "grantedpolicies"; }); }, 2004,
       "requestmobileaction_requestmobileaction: An error occured trying to get the grantedpolicies property.\n"},
      {"no webaddress", [&] { std::erase_if(properties, [](const auto& p) { return p.first == "webaddress"; }); }, 2004,
       "requestmobileaction_requestmobileaction: Unable to find the webaddress configuration file parameter.\n"},
      {"empty webaddress",
       [&] {
         // An empty webaddress makes base64 encoding fail with 21001, which is reported as the
         // serverchallenge.
         for (auto& p : properties)
           if (p.first == "webaddress") p.second.clear();
       },
       21001,
       "base64_encodebase64: Unable to base64 encode data.\n"
       "requestmobileaction_requestmobileaction: An error occured trying to base64 encode the serverchallenge.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    properties = kept;
    c.edit();
    std::string out;
    EXPECT_EQ(c.code, requestmobileaction(*state, out));
    EXPECT_EQ(c.line, taken());
  }
  properties = kept;
  // None of the refusals above reached the gateway.
  EXPECT_EQ(0u, gateway().requests().size());

  // Once the number is closed, the C entry points return 2009, leave out as null and add no error
  // text.
  closesession(session);
  char* out = nullptr;
  EXPECT_EQ(2009, zmr_requestmobileaction(session, &out));
  EXPECT_EQ(2009, zmr_requestmobilestatus(session, "TX", &out));
  EXPECT_EQ(2009, zmr_pushsms(session, "TX", "text"));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ("", taken());
}

// Environment 3 fails with 36001 for all three operations without sending anything. The sign-only
// key fails the POP with 2043 for the action and the SMS.
TEST_F(Mobile, MerchantsWithoutAGatewayOrAnAuthenticationKey) {
  // Environment 3 reads no address property and has no gateway built in.
  zmrtest::MobileSetup env3 = zmrtest::makeMobileSetup("mobile-env3", 3);
  // A sign-only key file has no authentication certificate for the POP.
  zmrtest::MobileSetup signonly = zmrtest::mobileSetupFor(
      zmrtest::writeMerchantFiles("mobile-signonly", zmrtest::makePki(1), zmrtest::dropAuthenticationPair));
  int n3 = openSession(env3.merchant), no = openSession(signonly.merchant);
  ASSERT_GE(n3, 0);
  ASSERT_GE(no, 0);
  SessionRef s3 = zmrtest::sessionState(n3), so = zmrtest::sessionState(no);
  const std::string nopop =
      "gettag_getpopinfo: The auth certificate could noe be found.\n"
      "requestmobileaction_requestmobileaction: An error occured trying to create the popInfo data structure.\n";
  for (int op = 0; op < 3; ++op) {
    SCOPED_TRACE(op);
    setItems(*s3, zmrtest::mobileActionItems());
    setItems(*so, zmrtest::mobileActionItems());
    std::string out;
    int rc = op == 0   ? requestmobileaction(*s3, out)
             : op == 1 ? requestmobilestatus(*s3, "TX", out)
                       : pushsms(*s3, "TX", "t");
    EXPECT_EQ(36001, rc);
    EXPECT_EQ(op == 1 ? kStatusLine : kActionLine, taken());
    if (op == 1) continue;  // the status query carries no POP
    rc = op == 0 ? requestmobileaction(*so, out) : pushsms(*so, "TX", "t");
    EXPECT_EQ(2043, rc);
    EXPECT_EQ(nopop, taken());
  }
  // Neither gateway recorded a request, so every failure here happens before sending.
  EXPECT_EQ(0u, env3.gateway->requests().size());
  EXPECT_EQ(0u, signonly.gateway->requests().size());
}

// A plain TEST, so it initializes with the token module itself. It also drops the session
// reference before its own finalize, in the same order as the fixture's TearDown.
TEST(MobileHsm, TokenWithoutTheAuthenticationKey) {
  zmrtest::HsmMerchant hsm;
  ASSERT_TRUE(zmrtest::makeHsmMerchant("mobile-hsm", zmrtest::makePki(1), hsm,
                                       {.auth = "auth-not-in-token", .sign = "sign", .authInToken = false}));
  zmrtest::MobileSetup setup = zmrtest::mobileSetupFor(hsm.files);
  ASSERT_EQ(0, initialize(zmrtest::kSoftHsmModule));
  int n = openSession(setup.merchant, zmrtest::kHsmPin);
  ASSERT_GE(n, 0);
  SessionRef s = zmrtest::sessionState(n);
  setItems(*s, zmrtest::mobileActionItems());
  std::string out;
  // The authentication key is outside the token, so signing the POP fails with 4009. find is used
  // because other lines may come before this one.
  EXPECT_EQ(4009, requestmobileaction(*s, out));
  std::string error = taken();
  EXPECT_NE(std::string::npos,
            error.find("requestmobileaction_requestmobileaction: An error occured signing the POP for the "
                       "parameters. \n"))
      << error;
  EXPECT_EQ(0u, setup.gateway->requests().size());
  s.reset();
  finalize();
}

}  // namespace
}  // namespace zmr
