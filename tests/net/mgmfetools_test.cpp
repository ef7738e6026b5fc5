#include "net/mgmfetools.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/http_lib.h"
#include "misc/centralservers.h"
#include "store/sessionstore.h"
#include "support/storesession.h"
#include "store/threadstore.h"
#include "support/standin.h"
#include "support/testbed.h"

namespace zmr {
namespace {

using zmrtest::Behaviour;
using zmrtest::HttpRequest;
using zmrtest::HttpResponse;
using zmrtest::StandinServer;

std::string recent() {
  const std::string* e = peeklasterror();
  return e == nullptr ? "" : *e;
}

class MobileGateway : public zmrtest::TestbedTest {
 protected:
  void SetUp() override {
    TestbedTest::SetUp();
    if (HasFatalFailure()) return;
    // Environment 1 reads the gateway addresses from the properties set below.
    state->environment = 1;
    gateway = std::make_unique<StandinServer>(bed.good());
    for (const char* path : {"/RAVUD/MobileMerchantFE", "/RAVUD/MobileUtility"}) {
      // The handlers capture this, so they see body and raw as they stand when each request
      // arrives.
      gateway->handle(path, [this](const HttpRequest&) {
        HttpResponse r;
        if (raw.empty()) {
          r.body = body;
        } else {
          // raw replaces the whole response, head included.
          r.raw = raw;
        }
        return r;
      });
    }
    property("mgmfedns", gateway->url("/RAVUD/MobileMerchantFE"));
    property("mgmfeutildns", gateway->url("/RAVUD/MobileUtility"));
  }
  void TearDown() override {
    // The server is destroyed first, while the fields its handlers read still exist.
    gateway.reset();
    TestbedTest::TearDown();
  }

  std::unique_ptr<StandinServer> gateway;
  std::string body = "statusCode=0";  // read by the handler; set before a send
  std::string raw;
};

TEST_F(MobileGateway, BodyAndEndpoints) {
  // A space in a value becomes + and an & becomes %26, and serverversion=5.2.2 is put in front of
  // every body.
  std::vector<mgmfeparameter> pairs = {{"action", "getStatus"}, {"transactionReference", "a b"}, {"x&y", "&"}};
  std::string out;
  ASSERT_EQ(ravud_send(*state, pairs, out, 10000), 0) << recent();
  ASSERT_EQ(mgmfeutil_send(*state, pairs, out, 10000), 0) << recent();
  auto seen = gateway->requests();
  ASSERT_EQ(seen.size(), 2u);
  // ravud_send posts to the merchant address, and mgmfeutil_send posts to the utility one.
  EXPECT_EQ(seen[0].path, "/RAVUD/MobileMerchantFE");
  EXPECT_EQ(seen[1].path, "/RAVUD/MobileUtility");
  for (const HttpRequest& r : seen) {
    EXPECT_EQ(r.body, "serverversion=5.2.2&action=getStatus&transactionReference=a+b&x&y=%26");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded; charset=iso-8859-1");
  }
}

TEST_F(MobileGateway, ReplyTable) {
  struct Case {
    const char* what;
    std::string body, raw;
    int code;
    std::string out, mobileerr, error;
  } cases[] = {
      {"ok", "statusCode=0&transactionStatus=X", "", 0, "statusCode=0&transactionStatus=X", "", ""},
      {"ok, any case", "x=1&StatusCode=0", "", 0, "x=1&StatusCode=0", "", ""},
      {"not zero", "statusCode=00", "", 36007, "statusCode=00", "00",
       "mgmfetools_mgmfesend: Status code in response not OK.\n"},
      {"one", "statusCode=1&reason=busy", "", 36007, "statusCode=1&reason=busy", "1",
       "mgmfetools_mgmfesend: Status code in response not OK.\n"},
      {"missing", "transactionStatus=X", "", 36006, "transactionStatus=X", "",
       "mgmfetools_mgmfesend: Missing status code in RAVUD response.\n"},
      {"empty body", "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 36005, "", "",
       "mgmfetools_mgmfesend: Got empty response from RAVUD\n"},
      {"no header end", "", "HTTP/1.1 200 OK\r\nstatusCode=0", 36004, "", "",
       "mgmfetools_mgmfesend: Got bad http response from RAVUD\n"},
      {"not 200", "", "HTTP/1.1 500 Oops 200 \r\nContent-Length: 12\r\n\r\nstatusCode=0", 36004, "", "",
       "mgmfetools_mgmfesend: Got bad http response from RAVUD\n"},
  };
  // statusCode is found whatever the key's case, but its value must be exactly 0, so 00 fails and
  // is stored as mobileerr. The body is still returned on status failures but not on HTTP ones,
  // and a 200 later in the status line does not count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Info items and the error line are cleared so each case starts empty.
    removeallinfoitems(*zmrtest::sessionState(session));
    std::optional<std::string> discard;
    getlasterror(discard);
    body = c.body;
    raw = c.raw;
    // Raw replies are sent close-delimited, so the close ends them.
    gateway->setBehaviour(c.raw.empty() ? Behaviour::normal : Behaviour::closeDelimited);
    std::string out = "stale";
    EXPECT_EQ(ravud_send(*state, {{"action", "getStatus"}}, out, 10000), c.code);
    EXPECT_EQ(out, c.out);
    std::string item;
    // popinfoitem gives 2022 when no mobileerr item exists, and 0 with the stored status value
    // otherwise.
    EXPECT_EQ(popinfoitem(*zmrtest::sessionState(session), "mobileerr", item), c.mobileerr.empty() ? 2022 : 0);
    EXPECT_EQ(item, c.mobileerr);
    EXPECT_EQ(recent(), c.error);
  }
}

TEST_F(MobileGateway, TransportFailureKeepsTheClientsLine) {
  setlasterror("lost when the post starts\n");
  gateway->setBehaviour(Behaviour::reset);
  std::string out;
  // With a limit of 0 the send runs under the client's default; the reset gives a connection
  // error.
  EXPECT_EQ(ravud_send(*state, {{"action", "getStatus"}}, out, 0), 35011);
  // The earlier line is dropped when the post starts, and the sender appends its own line after
  // http_post's.
  EXPECT_EQ(recent(), "http_post: Connection error\nmgmfetools_mgmfesend: Error communicating with RAVUD\n");
}

TEST_F(MobileGateway, ThroughTheRavudProxy) {
  zmrtest::ProxyStandin proxy;
  property("ravudhttpproxyserver", "127.0.0.1");
  property("ravudhttpproxyport", std::to_string(proxy.port()));
  std::string out;
  ASSERT_EQ(ravud_send(*state, {{"action", "getStatus"}}, out, 10000), 0) << recent();
  EXPECT_EQ(proxy.requestLines(),
            std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(gateway->port()) + " HTTP/1.1"});
}

TEST_F(MobileGateway, RefusedBeforeSending) {
  std::string out;
  // A parameter without a value cannot be encoded, so the send stops with 1 before any connection.
  EXPECT_EQ(ravud_send(*state, {{"action", "push"}, {"text", std::nullopt}}, out, 10000), 1);
  EXPECT_EQ(recent(), "mgmfetools_mgmfesend: Error url encoding parameter for RAVUD URL\n");
  // Only environments 1 and 2 read the address properties; the others
  // (and 1 and 2 without them) use the build's address, or fail closed.
  for (int env : {0, 3, 4, 5}) {
    // Environments whose build supplies an address are skipped, since they would not fail here.
    if (centralserverurl(env, CentralServer::mgmfe) || centralserverurl(env, CentralServer::mgmfeutil)) continue;
    state->environment = env;
    EXPECT_EQ(ravud_send(*state, {{"action", "getStatus"}}, out, 10000), 36001) << env;
    EXPECT_EQ(mgmfeutil_send(*state, {{"action", "getStatus"}}, out, 10000), 36001) << env;
  }
  // None of the refused sends reached the gateway.
  EXPECT_EQ(gateway->connections(), 0);

  zmrtest::StoreSession bare;  // no configuration, so no TLS contexts
  std::optional<std::string> discard;
  getlasterror(discard);
  // Without TLS contexts both senders fail with 2027, and each adds its own line, so the two lines
  // accumulate in call order.
  EXPECT_EQ(ravud_send(bare.state(), {}, out, 0), 2027);
  EXPECT_EQ(mgmfeutil_send(bare.state(), {}, out, 0), 2027);
  EXPECT_EQ(recent(),
            "mgmfetools_mgmfesend: An error occured trying to get the SSL context for ravud for the session.\n"
            "mgmfetools_mgmfesend: An error occured trying to get the SSL context for the session.\n");
}

TEST(MobileGatewayLimit, MillisecondsToSeconds) {
  struct Case {
    int64_t ms;
    int seconds;
  } cases[] = {{999, 1}, {1, 1}, {1000, 1}, {1999, 1}, {40000, 40}, {0, 0}, {-5, 0}};
  for (const Case& c : cases) EXPECT_EQ(mgmfe_timeoutseconds(c.ms), c.seconds) << c.ms;
  // A send without a limit runs under the client's default.
  EXPECT_EQ(http_effectivetimeoutms(mgmfe_timeoutseconds(0)), 60000);
}

}  // namespace
}  // namespace zmr
