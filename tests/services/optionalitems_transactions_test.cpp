// The optional info items of transaction initialisation, of verification's
// answer and of the secure channel, read by a call whose session was
// closed after it took the state: the call still answers 0 and honours
// every item its thread set, since it reads them through the state it
// holds and not through the number.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <memory>
#include <optional>
#include <string>

#include "services/challenges/challengesops.h"
#include "services/inittransaction/inittransactionops.h"
#include "services/verifytransaction/verifytransactionops.h"
#include "store/threadstore.h"
#include "support/apitest.h"
#include "support/fixtures.h"
#include "support/merchant.h"
#include "support/storesession.h"
#include "support/txclient.h"

namespace {

namespace tx = zmrtest::tx;
using zmrtest::Carrier;

constexpr const char* kWebaddress = "merchant.example,127.0.0.1";

// The operations the rows call, each on what a merchant sets before it.
enum class Op {
  auth20,    // inittransaction, initAuth, carrier NC_ZMR20, client 2.0
  sign20,    // inittransaction, initSign, NC_ZMR20, 2.0: one text document
  authnc,    // inittransaction, initAuth, no carrier
  signnc,    // inittransaction, initSign, no carrier: one text document
  sign21,    // inittransaction, initSign, NC_ZMR20, 2.1: the document list
  response,  // verifytransactionresponse
  channel,   // createsecurechannel
};

struct Row {
  const char* site;  // the function that reads the item
  const char* item;
  const char* value;
  Op op;
  tx::Form extra;                    // set after the row's item
  const char* field;                 // the answer field that shows the item honoured
  std::optional<std::string> shows;  // its value; nullopt: the field must be absent
};

class OptionalItemsOfTransactions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new zmrtest::MerchantFiles(zmrtest::makeMerchantFiles("optitems-tx", 1)); }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(0, zmr_initialize());
    client = std::make_unique<zmrtest::TxClient>(files_->pki, kWebaddress, zmrtest::devCoiKey(1));
    initkey = tx::randomBytes(32);
  }
  void TearDown() override { EXPECT_EQ(0, zmr_finalize()); }

  // What the operation needs besides the row's items.
  zmrtest::MerchantItems baseItems(Op op) const {
    zmrtest::MerchantItems items;
    if (op == Op::sign20 || op == Op::signnc) {
      items.mimeType = "text/plain";
      items.data = "Betal 100,00 kr\n";
      items.description = "Kj\xF8p";
    }
    if (op == Op::sign21) items.documents = {{zmrtest::TxDocument::text, "Avtale", "", "Avtalen"}};
    if (op == Op::response || op == Op::channel) items.traceId.reset();
    return items;
  }

  // Opens a session, sets the row's items on this thread, takes the state
  // and closes the number: the state stays alive in what is returned.
  zmr::SessionRef heldThenClosed(const Row& row) {
    const int session = zmrtest::openMerchant(*files_);
    EXPECT_EQ(0, zmr_removeinfoitems(session));
    EXPECT_EQ(0, zmr_setinfoitem(session, row.item, row.value));
    for (const auto& [k, v] : row.extra) {
      EXPECT_EQ(0, zmr_setinfoitem(session, k.c_str(), v.c_str()));
    }
    if (row.op == Op::response) {
      EXPECT_EQ(0, zmr_setinfoitem(session, "key", tx::b64(initkey).c_str()));
    }
    EXPECT_EQ(0, baseItems(row.op).apply(session));
    zmr::SessionRef held = zmrtest::sessionState(session);
    EXPECT_EQ(0, zmr_closesession(session));
    EXPECT_EQ(2009, zmr_setinfoitem(session, "closed", "yes"));  // the number is gone
    return held;
  }

  // Runs the row's operation on the held state: its code, and the fields
  // of its answer opened as the client (or the merchant) opens them.
  int run(const zmr::Session& s, Op op, tx::Form& fields) {
    fields.clear();
    if (op == Op::response) {
      std::optional<std::string> answer;
      int rc = zmr::verifytransactionresponse(s, answer);
      std::string plain;
      if (rc == 0 && !(answer && tx::openAnswer(initkey, *answer, plain) && tx::parseForm(plain, fields))) return -1;
      return rc;
    }
    if (op == Op::channel) {
      zmrtest::Pkcs7Spec spec = zmrtest::pkcs7For(files_->pki.endUser, "order 42");
      spec.signers[0].channel = "ZMR Channel";
      std::string signature, channel, text;
      int rc = zmr::createsecurechannel(s, zmrtest::makePkcs7Base64(spec), signature, channel);
      if (rc != 0) return rc;
      if (!tx::unb64(channel, text) || text.find('&') == std::string::npos) return -1;
      fields = {{"items", text.substr(text.find('&'))}};  // after "h=<digest>"
      return 0;
    }
    const bool sign = op == Op::sign20 || op == Op::signnc || op == Op::sign21;
    const Carrier carrier = op == Op::authnc || op == Op::signnc ? Carrier::none : Carrier::nczmr20;
    const std::string version = op == Op::sign21 ? "2.1" : "2.0";
    zmrtest::TxRequest r = sign ? client->request("initSign", client->signFields(carrier, version))
                                : client->request("initAuth", client->authFields(carrier, version));
    std::optional<std::string> answer;
    int rc = zmr::inittransaction(s, r.envelope.encKey, r.envelope.encData, r.envelope.encAuth, r.operation,
                                  std::nullopt, answer);
    std::string plain;
    if (rc == 0 && !(answer && tx::openAnswer(r.basekey, *answer, plain) && tx::parseForm(plain, fields))) return -1;
    return rc;
  }

  std::unique_ptr<zmrtest::TxClient> client;
  std::string initkey;  // raw, the key of the initialisation a response answers
  static zmrtest::MerchantFiles* files_;
};

zmrtest::MerchantFiles* OptionalItemsOfTransactions::files_ = nullptr;

TEST_F(OptionalItemsOfTransactions, EachIsHonouredWhileTheNumberIsClosed) {
  // Every read of an item the merchant may leave unset. The other reads
  // (traceId, mimeType, data, xml, xsl, dataDescription, extPDFUrl of a
  // PDF, serverChallenge, signeddata, key) and the document list are
  // mandatory, and the rows pass through most of them; the verification
  // handlers and the report read no optional item of their own.
  const tx::Form nczmr20 = {{"carrier", "NC_ZMR20"}};
  const char* const formats = "addocspandcmsformat";
  const char* const optional = "addoptionalitems";
  const char* const response = "verifytransactionresponse";
  const char* const values = "values_add_infoitem";
  const Row rows[] = {
      {formats, "cmsFormat", "PKCS7_ISO320001", Op::sign20, {}, "CMSFormat", "PKCS7_ISO320001"},
      {formats, "ocspFormat", "OCSP_RFC6960_COMPATIBLE", Op::sign21, {}, "OCSPFormat", "OCSP_RFC6960_COMPATIBLE"},
      {optional, "userID", "kari", Op::auth20, {}, "userID", "kari"},
      {optional, "OTPService", "otp.example", Op::sign20, {}, "OTPService", "otp.example"},
      {optional, "timeout", "120", Op::authnc, {}, "timeout", "120"},
      {optional, "nextURL", "https://m.example/next", Op::sign21, {}, "nextURL", "https://m.example/next"},
      {optional, "userIDKeystrokeData", "ks", Op::auth20, {}, "userIDKeystrokeData", "ks"},
      {"performinittransactionnc", "signers", "2", Op::signnc, {}, "signers", "2"},
      {response, "carrier", "mobile", Op::response, {{"target", "t"}}, "target", std::nullopt},
      {response, "errorCode", "4711", Op::response, nczmr20, "errCode", "4711"},
      {response, "vaperf", "12", Op::response, nczmr20, "vaPerf", "12"},
      {values, "sdo", "<sdo/>", Op::response, nczmr20, "sdo", "<sdo/>"},
      {values, "target", "https://merchant.example/t", Op::response, nczmr20, "target", "https://merchant.example/t"},
      {values, "nextURL", "https://merchant.example/n", Op::response, nczmr20, "nextURL", "https://merchant.example/n"},
      {"createsecurechannel", "c_amount", "100.00", Op::channel, {}, "items", "&c_amount=100.00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.site) + ": " + row.item + "=" + row.value);
    zmr::SessionRef held = heldThenClosed(row);
    ASSERT_TRUE(held);
    tx::Form fields;
    int rc = run(*held, row.op, fields);
    std::optional<std::string> error;
    zmr::getlasterror(error);
    EXPECT_EQ(0, rc) << error.value_or("");
    EXPECT_EQ(row.shows, tx::field(fields, row.field)) << "fields: " << ::testing::PrintToString(tx::names(fields));
    EXPECT_EQ(0, zmr::removeallinfoitems(*held));
  }
}

}  // namespace
