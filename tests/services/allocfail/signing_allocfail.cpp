// Signing under allocation failure, with the keys in the key file or in
// SoftHSM2: a signature returned with 0 verifies over the data; each sweep
// fails every allocation of one call in turn.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <string>
#include <tuple>

#include "allocfail/failingalloc.h"
#include "support/apitest.h"
#include "support/hsmmerchant.h"
#include "support/merchant.h"
#include "support/verifiers.h"

namespace {

using allocfail::kCxx;
using allocfail::kOpenssl;

bool failed() { return ::testing::Test::HasFailure(); }

class SigningUnderAllocationFailure : public ::testing::Test {
 protected:
  void TearDown() override { std::ignore = zmr_finalize(); }

  // Signs with zmr_signdata and zmr_signxml under every failure in turn.
  void sweepSigning(int session, X509* signer) {
    const std::string data = "pay 100 to account 1234.56.78903";
    char* pkcs7 = nullptr;
    ASSERT_EQ(zmr_signdata(session, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &pkcs7), 0)
        << zmrtest::recentError();
    ASSERT_TRUE(zmrtest::pkcs7VerifiesWith(zmrtest::take(pkcs7), data, signer));
    uint64_t runs = allocfail::sweep(
        kCxx | kOpenssl,
        [&] { return zmr_signdata(session, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &pkcs7); },
        [&](int rc, uint64_t n, bool) {
          std::string signature = zmrtest::take(pkcs7);
          if (rc == 0) {
            EXPECT_TRUE(zmrtest::pkcs7VerifiesWith(signature, data, signer)) << "0 with allocation " << n << " failed";
          } else {
            EXPECT_EQ(signature, "");
          }
          return !failed();
        });

    const std::string xml = "<order>42</order>", xsl = "<xsl/>";
    const std::string envelope = "<ZelmorXML><ZMRXML>" + xml + "</ZMRXML><ZMRXSL>" + xsl + "</ZMRXSL></ZelmorXML>";
    // A whole signature takes some 60 allocations: far fewer means the
    // call gave up before it signed.
    EXPECT_GT(runs, 50u) << "the sweep stopped early";
    char* text = nullptr;
    runs = allocfail::sweep(
        kCxx | kOpenssl,
        [&] { return zmr_signxml(session, xml.data(), xml.size(), xsl.data(), xsl.size(), &pkcs7, &text); },
        [&](int rc, uint64_t n, bool) {
          std::string signature = zmrtest::take(pkcs7), enveloped = zmrtest::take(text);
          if (rc == 0) {
            EXPECT_TRUE(zmrtest::pkcs7VerifiesWith(signature, envelope, signer))
                << "0 with allocation " << n << " failed";
            EXPECT_EQ(zmrtest::fromBase64(enveloped), envelope);
          }
          return !failed();
        });
    EXPECT_GT(runs, 50u) << "the sweep stopped early";
  }
};

TEST_F(SigningUnderAllocationFailure, SoftwareKeys) {
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("allocfail-software", 2);
  ASSERT_EQ(zmr_initialize(), 0);
  const int session = zmrtest::openMerchant(m);
  ASSERT_GE(session, 0);
  sweepSigning(session, m.pki.merchantSign.cert.get());
}

TEST_F(SigningUnderAllocationFailure, HsmKeys) {
  zmrtest::HsmMerchant hsm;
  ASSERT_TRUE(zmrtest::makeHsmMerchant("allocfail-hsm", zmrtest::makePki(2), hsm));
  // SoftHSM2 exits when its own allocation fails; the signature is made
  // there, the bytes it covers here.
  allocfail::spare("libsofthsm2");
  ASSERT_EQ(zmr_hsminitialize(zmrtest::kSoftHsmModule), 0);
  const int session = zmrtest::openMerchant(hsm);
  ASSERT_GE(session, 0);
  sweepSigning(session, hsm.files.pki.merchantSign.cert.get());
  allocfail::spare(nullptr);
}

}  // namespace
