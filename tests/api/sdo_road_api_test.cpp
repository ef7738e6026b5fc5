// A classic SDO made from what a signing transaction leaves: the road from
// zmr_initsession to zmr_verifytransactionrequest with the simulated client
// and the stand-ins, then zmr_getsigneddata, zmr_getsignatureandocsp and
// zmr_getowncertstatus as the inputs of zmr_createsdo; the SDO written,
// read back and validated in every mode.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <memory>
#include <string>

#include "support/apitest.h"
#include "support/roadsetup.h"
#include "support/tempdir.h"
#include "support/txclient.h"

namespace {

using zmrtest::take;

TEST(SdoRoad, ClassicSdoFromASigningTransaction) {
  // Skipped rather than failed when the build has no development central or COI key, because the
  // simulated client below is built with the COI key.
  if (!zmrtest::devCentralKey(1) || !zmrtest::devCoiKey(1)) GTEST_SKIP() << "the build has no development keys";
  zmrtest::RoadSetup setup = zmrtest::makeRoadSetup("sdoroad", 1);
  ASSERT_EQ(0, zmr_initialize());
  const zmrtest::MerchantFiles& m = setup.merchant;
  const int s = zmrtest::openMerchant(m);
  ASSERT_GE(s, 0);
  zmrtest::TxClient client(m.pki, "merchant.example,127.0.0.1", zmrtest::devCoiKey(1));

  std::string tid;
  // beginClientSession writes the trace id into tid. The merchant items carry the same id so the
  // client can match the session it opened.
  ASSERT_EQ(0, zmrtest::beginClientSession(s, "sign", tid)) << zmrtest::recentError();
  zmrtest::MerchantItems items;
  items.traceId = tid;
  // The description holds a byte above 0x7F and an ampersand. It must survive XML escaping and the
  // round trip, because the extraction at the end compares it byte for byte.
  const std::string description = "Kj\xF8p hos Test Merchant & co";
  items.documents = {{zmrtest::TxDocument::text, "Betal 100,00 kr til konto 1234.56.78903\n", "", description}};
  ASSERT_EQ(0, items.apply(s));

  // The init request takes its trace id from the items, and client.check compares the merchant's
  // answer with those same items, so items.apply must come before this.
  zmrtest::TxRequest init =
      client.request("initSign", client.signFields(zmrtest::Carrier::nczmr20, "2.1", *items.traceId));
  std::string answer;
  ASSERT_EQ(0, zmrtest::initTransaction(s, init, answer)) << zmrtest::recentError();
  zmrtest::TxAnswer opened = client.check(init, answer, items);
  ASSERT_TRUE(opened.ok) << opened.why;
  // The verification request is built from both the init request and the checked answer, so it can
  // only follow a successful check.
  zmrtest::TxRequest verification = client.request("verifySign", client.verifySignFields(init, opened));
  ASSERT_EQ(0, zmrtest::verifyTransaction(s, verification)) << zmrtest::recentError();

  char *signeddata = nullptr, *merchantpkcs7 = nullptr, *clientpkcs7 = nullptr, *clientocsp = nullptr,
       *merchantocsp = nullptr;
  ASSERT_EQ(0, zmr_getsigneddata(s, 0, &signeddata, &merchantpkcs7)) << zmrtest::recentError();
  ASSERT_EQ(0, zmr_getsignatureandocsp(s, 0, &clientpkcs7, &clientocsp)) << zmrtest::recentError();
  ASSERT_EQ(0, zmr_getowncertstatus(s, &merchantocsp)) << zmrtest::recentError();
  // All five library strings are copied and released here, so zmr_createsdo works only from the
  // std::string copies.
  const std::string data = take(signeddata), merchant = take(merchantpkcs7), user = take(clientpkcs7),
                    userocsp = take(clientocsp), ownocsp = take(merchantocsp);

  seidsdo** sdo = nullptr;
  // The arguments go in this order: data, MIME type, description, the user's PKCS#7 before the
  // merchant's, then the user's OCSP before the merchant's own. The extracted signature list at
  // the end comes back in the same user-then-merchant order.
  ASSERT_EQ(0, zmr_createsdo(s, &sdo, data.c_str(), "text/plain", description.c_str(), user.c_str(), merchant.c_str(),
                             userocsp.c_str(), ownocsp.c_str()))
      << zmrtest::recentError();
  char* out = nullptr;
  ASSERT_EQ(0, zmr_sdotoxmlex(s, sdo, &out)) << zmrtest::recentError();
  // The XML is copied out before zmr_sdofree, so the string stays usable after the SDO is gone.
  const std::string xml = take(out);
  ASSERT_EQ(0, zmr_sdofree(s, sdo));

  std::string dir = zmrtest::makeTempDir("sdoroad-xmllint");
  ASSERT_TRUE(zmrtest::writeFile(dir + "/sdo.xml", xml));
  std::string lint;
  // With --noout and no schema, xmllint only checks that the XML is well formed. Its output is
  // captured so a failure shows why.
  EXPECT_EQ(0, zmrtest::runCommand("xmllint --noout " + dir + "/sdo.xml 2>&1", &lint)) << lint;

  seidsdo** back = nullptr;
  ASSERT_EQ(0, zmr_xmltosdoex(s, xml.c_str(), &back)) << zmrtest::recentError();
  EXPECT_EQ(0, zmr_sdovalidate(s, back, 0)) << zmrtest::recentError();
  // Mode 1 gives 20039 while the read-back SDO holds no signed data, and passes once
  // zmr_sdoadddata has added it. Mode 0 passes without the data.
  EXPECT_EQ(20039, zmr_sdovalidate(s, back, 1));
  // With the data passed from outside, the dynamic check passes with 2 in either of its last two
  // arguments, but 0 then 1 gives 20044.
  EXPECT_EQ(0, zmr_dynamicsdovalidate(s, back, data.c_str(), 2, 0)) << zmrtest::recentError();
  EXPECT_EQ(0, zmr_dynamicsdovalidate(s, back, data.c_str(), 0, 2)) << zmrtest::recentError();
  EXPECT_EQ(20044, zmr_dynamicsdovalidate(s, back, data.c_str(), 0, 1));
  ASSERT_EQ(0, zmr_sdoadddata(s, back, data.c_str()));
  EXPECT_EQ(0, zmr_sdovalidate(s, back, 1)) << zmrtest::recentError();
  ASSERT_EQ(0, zmr_sdotoxmlex(s, back, &out));
  const std::string kept = take(out);
  // The XML written after the data was added is the one the XML-level validators and the
  // extraction below work on.
  EXPECT_EQ(0, zmr_sdoxmlvalidate(s, kept.c_str(), 1)) << zmrtest::recentError();
  EXPECT_EQ(0, zmr_simpledynamicsdoxmlvalidate(s, kept.c_str(), 2)) << zmrtest::recentError();
  EXPECT_EQ(0, zmr_sdofree(s, back));

  char *document = nullptr, *mimetype = nullptr, *text = nullptr;
  signatures* list = nullptr;
  ASSERT_EQ(0, zmr_sdoxmlextractsignatures(s, kept.c_str(), &document, &mimetype, &text, &list));
  EXPECT_EQ(take(document), data);
  EXPECT_EQ(take(mimetype), "text/plain");
  EXPECT_EQ(take(text), description);
  ASSERT_TRUE(list != nullptr && list->next != nullptr);
  EXPECT_EQ(std::string(list->pkcs7), user);
  EXPECT_EQ(std::string(list->next->pkcs7), merchant);
  EXPECT_EQ(0, zmr_signaturesfree(s, list));
  EXPECT_EQ(0, zmr_finalize());
}

}  // namespace
