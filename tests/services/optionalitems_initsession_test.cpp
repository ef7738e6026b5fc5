// Optional info items of client session set-up, read by a call that holds
// its session while another thread closes the number: each item must still
// be honoured, since only a missing item means "absent". One row per place
// that reads one.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <optional>
#include <string>

#include "services/initsession/initsessionops.h"
#include "store/threadstore.h"
#include "support/apitest.h"
#include "support/merchant.h"
#include "support/recenterror.h"
#include "support/sdmstandin.h"
#include "support/storesession.h"

namespace zmr {
namespace {

namespace tx = zmrtest::tx;

struct Row {
  const char* site;                  // the item, and where it is read
  zmrtest::Properties items;         // set before the usual ones: the first of a name wins
  const char* field;                 // the request field that shows the item honoured
  std::optional<std::string> value;  // its value there; nullopt: left out
};

TEST(OptionalItemsInitSession, HonouredAfterTheNumberIsClosed) {
  ASSERT_EQ(0, zmr_initialize());
  const zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("optionalitems-initsession");
  const zmrtest::Properties sign20 = {
      {"action", "sign"}, {"docDisplayMode", "window"}, {"extPDFDomain", "pdf.example.test"}};
  auto sign21 = [](zmrtest::Properties more) {
    more.insert(more.begin(), {{"action", "sign"}, {"docDisplayMode", "window"}, {"clientVersion", "2.1"}});
    return more;
  };
  auto with = [](zmrtest::Properties base, const char* key, const char* value) {
    base.insert(base.begin(), {key, value});
    return base;
  };
  const Row rows[] = {
      // Taken as 2.0, a signing needs extPDFDomain and fails with 41001.
      {"clientVersion, choosing the rows", sign21({}), "extPDFDomain", std::nullopt},
      {"clientProxyURL", sign21({{"clientProxyURL", "https://proxy.example.test/"}}), "clientProxyURL",
       "https://proxy.example.test/"},
      {"localeId", {{"localeId", "nb"}}, "localeId", "nb"},
      {"nextUrl", {{"nextUrl", "https://shop.example.test/next"}}, "nextUrl", "https://shop.example.test/next"},
      {"timeout", {{"timeout", "90000"}}, "timeout", "90000"},
      {"sid", {{"sid", "sid-7"}}, "sid", "sid-7"},
      {"certType", {{"certType", "POL"}}, "certType", "POL"},
      {"withCredentials", {{"withCredentials", "Y"}}, "withCredentials", "Y"},
      {"suppressBroadcast", {{"suppressBroadcast", "Y"}}, "suppressBroadcast", "Y"},
      {"clientSessionTimeout", {{"clientSessionTimeout", "600000"}}, "clientSessionTimeout", "600000"},
      {"clientVersion, its own row", {{"clientVersion", "2.2"}}, "clientVersion", "2.2"},
      {"merchantFEAncestors",
       {{"clientVersion", "2.1"}, {"merchantFEAncestors", "https://a.example.test"}},
       "merchantFEAncestors",
       "https://a.example.test"},
      {"showUnderstanding", with(sign20, "showUnderstanding", "Y"), "showUnderstanding", "Y"},
      {"showConfirmation", with(sign20, "showConfirmation", "Y"), "showConfirmation", "Y"},
      {"clientProxyPublicKey", sign21({{"clientProxyPublicKey", "a2V5"}}), "clientProxyPublicKey", "a2V5"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.site);
    const int number = zmrtest::openMerchant(m);
    ASSERT_GE(number, 0);
    ASSERT_EQ(0, zmr_removeinfoitems(number));
    for (const auto& [k, v] : r.items) ASSERT_EQ(0, zmr_setinfoitem(number, k.c_str(), v.c_str()));
    for (const auto& [k, v] : zmrtest::initSessionItems()) ASSERT_EQ(0, zmr_setinfoitem(number, k.c_str(), v.c_str()));
    SessionRef held = zmrtest::sessionState(number);
    ASSERT_EQ(0, zmr_closesession(number));

    std::string request;
    const int rc = create_initsession_request(*held, "bm9uY2U=", request);
    removeallinfoitems(*held);  // the thread's items outlive the test: leave none
    EXPECT_EQ(0, rc) << zmrtest::peekRecentError();
    if (rc != 0) continue;
    tx::Form form;
    ASSERT_TRUE(tx::parseForm(request, form));
    EXPECT_EQ(r.value, tx::field(form, r.field));
    // Signed whole with the held state's key.
    const size_t cut = request.rfind("&signature=");
    ASSERT_NE(std::string::npos, cut);
    EXPECT_TRUE(zmrtest::merchantSignatureValid(m.pki.merchantAuth.cert.get(), request.substr(0, cut),
                                                tx::field(form, "signature").value_or("")));
  }
  EXPECT_EQ(0, zmr_finalize());
}

}  // namespace
}  // namespace zmr
