// The SDO operations on trees: what each builds and changes record by
// record, what a failure leaves, and the lines it writes.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <string>

#include "signedobjects/seid/sdooperations.h"
#include "support/apitest.h"
#include "support/merchant.h"
#include "support/recenterror.h"
#include "support/sdosigning.h"
#include "support/sdotrees.h"
#include "support/storesession.h"
#include "support/verifiers.h"

namespace zmr {
namespace {

using zmrtest::peekRecentError;

// The text both parties sign; its base64 is the data passed to createsdo.
constexpr const char* kDocument = "The contract, signed in turn.";

// Each test initializes the library, creates merchant files with their certificates, and opens a
// merchant session. It then prepares the end user's signature and good OCSP responses for the end
// user and the merchant signing certificate.
class SdoOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, zmr_initialize());
    m = zmrtest::makeMerchantFiles("sdo-operations", 2);
    s = zmrtest::openMerchant(m);
    ASSERT_GE(s, 0);
    held = zmrtest::sessionState(s);
    data = zmrtest::toBase64(kDocument);
    userPkcs7 = zmrtest::sdoSignature(m.pki.endUser, kDocument);
    userOcsp = zmrtest::goodOcsp(m.pki, m.pki.endUser.get());
    merchantOcsp = zmrtest::goodOcsp(m.pki, m.pki.merchantSign.get());
  }
  // The held state is dropped before zmr_finalize.
  void TearDown() override {
    held.reset();
    EXPECT_EQ(0, zmr_finalize());
  }

  // Builds a dynamic SDO with empty classic signatures and the given list. On failure the EXPECT
  // reports the recent error and the returned pointer is null.
  std::unique_ptr<seidsdocell> dynamic(const ::signatures* list, std::string_view mimetype = "text/plain") {
    std::unique_ptr<seidsdocell> tree;
    EXPECT_EQ(0, createsdo(*held, tree, data, mimetype, "Contract", {}, list)) << peekRecentError();
    return tree;
  }

  zmrtest::MerchantFiles m;
  int s = -1;
  SessionRef held;
  std::string data, userPkcs7, userOcsp, merchantOcsp;
};

// Entries are stored as given, with their line breaks removed. Each element's digest method
// follows its signature, SHA-1 for the SHA-1 entry, and every digest is taken over kDocument.
TEST_F(SdoOperations, DynamicSdoTakesEveryEntryUnverifiedAndWithoutLineBreaks) {
  // Three entries, none of them over this document: nothing is verified.
  zmrtest::SignatureList list;
  const std::string other = zmrtest::sdoSignature(m.pki.endUser, "another document");
  const std::string sha1 = zmrtest::sdoSignature(m.pki.merchantSign, kDocument, EVP_sha1());
  // The signature is split after 40 characters and ends in a newline, yet the stored value equals
  // the unbroken one.
  list.add(other.substr(0, 40) + "\r\n" + other.substr(40) + "\n", userOcsp);
  list.add(sha1, "\r\n" + merchantOcsp);
  list.add(userPkcs7, userOcsp.substr(0, 10) + "\n" + userOcsp.substr(10));
  auto tree = dynamic(list.link(), "application/pdf");
  ASSERT_TRUE(tree);
  const seidsdo& sdo = *tree->first;
  EXPECT_FALSE(sdo.seal);
  EXPECT_FALSE(sdo.signedobject);
  // Before a seal the SDO has no seal and no signed object. It is in the compliant flavour with
  // version "1.0", and the description is stored as the MerchantDesc pair.
  EXPECT_EQ(sdo.flavour, kSdoCompliant);
  EXPECT_EQ(sdo.version, "1.0");
  ASSERT_TRUE(sdo.metadata && sdo.metadata->first);
  EXPECT_EQ(sdo.metadata->first->name, "MerchantDesc");
  EXPECT_EQ(sdo.metadata->first->value, "Contract");
  EXPECT_FALSE(sdo.metadata->first->description);
  const std::string pkcs7s[] = {other, sha1, userPkcs7};
  const std::string ocsps[] = {userOcsp, merchantOcsp, userOcsp};
  const char* methods[] = {"SHA-256", "SHA-1", "SHA-256"};
  const std::string digests[] = {zmrtest::toBase64(zmrtest::digestOf(EVP_sha256(), kDocument)),
                                 zmrtest::toBase64(zmrtest::digestOf(EVP_sha1(), kDocument)),
                                 zmrtest::toBase64(zmrtest::digestOf(EVP_sha256(), kDocument))};
  int i = 0;
  // Walks the signature list; exactly three elements must be found, in the order they were added.
  for (const signatureelement* e = sdo.datapart->first.get(); e != nullptr; e = e->next.get(), ++i) {
    ASSERT_LT(i, 3);
    SCOPED_TRACE(i);
    EXPECT_EQ(e->element->cmssignature, pkcs7s[i]);
    EXPECT_EQ(*ocspvalueof(*e->element), ocsps[i]);
    EXPECT_EQ(*mimetypeof(*e->element), "application/pdf");
    EXPECT_EQ(e->element->hasheddata->digestmethod, methods[i]);
    EXPECT_EQ(e->element->hasheddata->digestvalue, digests[i]);
  }
  EXPECT_EQ(i, 3);
}

TEST_F(SdoOperations, FailedSealLeavesTheTreeAsItWas) {
  zmrtest::SignatureList list;
  list.add(userPkcs7, userOcsp);
  auto tree = dynamic(list.link());
  ASSERT_TRUE(tree);
  ASSERT_EQ(0, sdoadddata(*held, tree.get(), data));
  // The SDO is sealed once, then written in the plain flavour and read back, so the later seals
  // act on a plain tree.
  ASSERT_EQ(0, sdoseal(*held, tree.get(), merchantOcsp, std::nullopt)) << peekRecentError();
  // Read back from the plain form, which the flavour keeps, to see it kept.
  std::string plain = zmrtest::writeXml(*tree, kSdoPlain);
  std::unique_ptr<seidsdocell> read;
  ASSERT_EQ(0, xmltoseidsdo(*held, plain, read, 1));
  ASSERT_EQ(kSdoPlain, read->first->flavour);
  const std::string before = zmrtest::dumpTree(*read);

  // A complete OCSP response rather than the goodOcsp form. The seal refuses it with 12012, as the
  // expected line says.
  const std::string full = zmrtest::toBase64(
      zmrtest::makeOcspResponseDer(zmrtest::ocspFor(m.pki.responder, m.pki.merchantSign.get(), m.pki.ca.get())));
  EXPECT_EQ(12012, sdoseal(*held, read.get(), full, std::nullopt));
  EXPECT_TRUE(peekRecentError().ends_with(
      "createsecurechannel_createsecurechannel: Cannot create SDO signature element because signing time in pkcs7 is "
      "not set or fullocsp response is received\n"
      "sdoseal_sdoseal: An error occured trying to create the SDOSignature's CMSSignature.\n"))
      << peekRecentError();
  // The dump taken before the failed seal must be unchanged, and the flavour must still be plain.
  EXPECT_EQ(zmrtest::dumpTree(*read), before);
  EXPECT_EQ(read->first->flavour, kSdoPlain);

  // A seal that is made switches the SDO to the compliant form.
  ASSERT_EQ(0, sdoseal(*held, read.get(), merchantOcsp, std::nullopt)) << peekRecentError();
  EXPECT_EQ(read->first->flavour, kSdoCompliant);
  std::string xml;
  ASSERT_EQ(0, sdotoxml(*held, read.get(), xml));
  // The compliant form writes the prefixed Identifier and never the bare one.
  EXPECT_NE(xml.find("<XAdES:Identifier>"), std::string::npos);
  EXPECT_EQ(xml.find("<Identifier>"), std::string::npos);
}

TEST_F(SdoOperations, FailingStepsWriteTheirLines) {
  zmrtest::SignatureList list;
  list.add(userPkcs7, userOcsp);
  std::unique_ptr<seidsdocell> tree;
  // Data that is not base64 fails at hashing with 21002 and leaves tree null.
  EXPECT_EQ(21002, createsdo(*held, tree, "not base64!", "text/plain", "Contract", {}, list.link()));
  EXPECT_FALSE(tree);
  EXPECT_TRUE(peekRecentError().ends_with("createsdo_createsdo: An error occured trying to hash the input data.\n"))
      << peekRecentError();

  zmrtest::SignatureList noTime;
  zmrtest::Pkcs7Spec spec = zmrtest::pkcs7For(m.pki.endUser, kDocument);
  // A signature without a signing time is refused when its signature element is built, giving
  // 12012.
  spec.signers[0].signingTime = false;
  noTime.add(zmrtest::makePkcs7Base64(spec), userOcsp);
  EXPECT_EQ(12012, createsdo(*held, tree, data, "text/plain", "Contract", {}, noTime.link()));
  EXPECT_TRUE(peekRecentError().ends_with(
      "createsecurechannel_createsecurechannel: Cannot create SDO signature element due to invalid pkcs7 or ocsp\n"
      "createsdo_createsdo: An error occured trying to create the servers sdo signature element.\n"))
      << peekRecentError();

  // The classic form names which of its two elements failed.
  const ClassicSdoSignatures wrongUser{noTime.pkcs7s[0], userPkcs7, userOcsp, merchantOcsp};
  EXPECT_EQ(12012, createsdo(*held, tree, data, "text/plain", "Contract", wrongUser, nullptr));
  EXPECT_TRUE(peekRecentError().ends_with(
      "createsdo_createsdo: An error occured trying to create the clients sdo signature element.\n"));
  const ClassicSdoSignatures wrongMerchant{userPkcs7, noTime.pkcs7s[0], userOcsp, merchantOcsp};
  EXPECT_EQ(12012, createsdo(*held, tree, data, "text/plain", "Contract", wrongMerchant, nullptr));
  EXPECT_TRUE(peekRecentError().ends_with(
      "createsdo_createsdo: An error occured trying to create the servers sdo signature element.\n"));
  EXPECT_FALSE(tree);

  std::string converted;
  // A lone byte 0xE6 comes out as its two-byte UTF-8 form, while markup characters are left as
  // they are.
  ASSERT_EQ(0, convertDataDescription(*held, "Bl\xE6 & <b> 'c'", converted));
  EXPECT_EQ(converted, "Bl\xC3\xA6 & <b> 'c'");  // the writer escapes
}

}  // namespace
}  // namespace zmr
