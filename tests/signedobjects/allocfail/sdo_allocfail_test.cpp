// The exported SDO functions under allocation failure: each call fails and
// hands out nothing, or hands out a whole result (an SDO that writes the
// same XML and validates, the same signer text, the same signatures); a
// failed change leaves the SDO writing what it wrote before, or, for the
// seal and the added signatures, an SDO that still writes. The sanitizer
// tree checks that nothing leaks on any path.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <cstring>
#include <string>
#include <utility>

#include "allocfail/failingalloc.h"
#include "support/apitest.h"
#include "support/merchant.h"
#include "support/sdosigning.h"
#include "support/sdotrees.h"
#include "support/verifiers.h"

namespace {

using allocfail::kCxx;
using allocfail::kMalloc;
using allocfail::kOpenssl;

// Reports whether any expectation in the running test has failed so far; each judge below returns
// its negation, so a judge reports false from the first wrong outcome on.
bool failed() { return ::testing::Test::HasFailure(); }

// Each test gets a fresh library and an open merchant session, plus the inputs every SDO call
// needs: the document in base64, the end user's and the merchant's PKCS#7 signatures over it, and
// a good OCSP answer for each signer.
class SdoUnderAllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    // Initialization must succeed before a merchant can be opened; TearDown finalizes again.
    ASSERT_EQ(zmr_initialize(), 0);
    m = zmrtest::makeMerchantFiles("allocfail-sdo", 2);
    s = zmrtest::openMerchant(m);
    // s is a session number, and a negative one means opening failed.
    ASSERT_GE(s, 0);
    data = zmrtest::toBase64(kDocument);
    // The end user's PKCS#7 covers the raw kDocument text, not its base64 form held in data.
    userPkcs7 = zmrtest::sdoSignature(m.pki.endUser, kDocument);
    userOcsp = zmrtest::goodOcsp(m.pki, m.pki.endUser.get());
    merchantOcsp = zmrtest::goodOcsp(m.pki, m.pki.merchantSign.get());
    char* out = nullptr;
    // The merchant's signature is made by the library itself over the same raw bytes, and the C
    // string it hands out is moved into merchantPkcs7 by take.
    ASSERT_EQ(0, zmr_signdata(s, reinterpret_cast<const unsigned char*>(kDocument), std::strlen(kDocument), &out));
    merchantPkcs7 = zmrtest::take(out);
  }
  // The result of finalizing is ignored, so TearDown adds no failure of its own.
  void TearDown() override { std::ignore = zmr_finalize(); }

  // Returns the SDO's XML, or "code N" when writing failed, so a failed write never compares equal
  // to a real XML text; the output pointer goes to take either way.
  std::string xmlOf(seidsdo** h) {
    char* xml = nullptr;
    int rc = zmr_sdotoxmlex(s, h, &xml);
    std::string text = zmrtest::take(xml);
    return rc == 0 ? text : "code " + std::to_string(rc);
  }
  // Builds a fresh unsealed dynamic SDO with the end user's one signature; h starts null, and
  // callers check it with ASSERT_NE before use.
  seidsdo** dynamic() {
    zmrtest::SignatureList list;
    list.add(userPkcs7, userOcsp);
    seidsdo** h = nullptr;
    EXPECT_EQ(0, zmr_createdynamicsdo(s, &h, data.c_str(), "text/plain", "Contract", list.link()));
    return h;
  }

  // The raw text both PKCS#7 signatures cover; the SDO calls get it base64-encoded as data.
  static constexpr const char* kDocument = "A contract signed under allocation failure.";
  zmrtest::MerchantFiles m;
  int s = -1;
  std::string data, userPkcs7, userOcsp, merchantOcsp, merchantPkcs7;
};

TEST_F(SdoUnderAllocationFailure, ClassicSdo) {
  seidsdo** h = nullptr;
  auto create = [&] {
    // The description carries a non-ASCII byte and the XML specials & and <, so writing has to
    // escape them.
    return zmr_createsdo(s, &h, data.c_str(), "text/plain", "Bl\xE6 & <b>", userPkcs7.c_str(), merchantPkcs7.c_str(),
                         userOcsp.c_str(), merchantOcsp.c_str());
  };
  ASSERT_EQ(0, create()) << zmrtest::recentError();
  const std::string xml = xmlOf(h);
  ASSERT_EQ(0, zmr_sdofree(s, h));
  // A classic SDO's seal is new each time: judged by validation.
  uint64_t runs = allocfail::sweep(kCxx, create, [&](int rc, uint64_t n, bool) {
    if (rc == 0) {
      EXPECT_NE(h, nullptr);
      EXPECT_EQ(0, zmr_sdovalidate(s, h, 0)) << "allocation " << n;
      EXPECT_EQ(0, zmr_sdofree(s, h));
    } else {
      // A failed create must leave h null, so nothing was handed out that could leak or be freed
      // twice.
      EXPECT_EQ(h, nullptr) << "allocation " << n;
    }
    return !failed();
  });
  // The floor shows the sweep went through many allocations rather than stopping early.
  EXPECT_GT(runs, 100u);
}

TEST_F(SdoUnderAllocationFailure, DynamicSdo) {
  zmrtest::SignatureList list;
  list.add(userPkcs7, userOcsp);
  seidsdo** d = nullptr;
  ASSERT_EQ(0, zmr_createdynamicsdo(s, &d, data.c_str(), "text/plain", "Contract", list.link()));
  const std::string dynamicxml = xmlOf(d);
  ASSERT_EQ(0, zmr_sdofree(s, d));
  // The list is linked once, outside the sweep, so every run reads the same input nodes.
  signatures* head = list.link();
  allocfail::sweep(
      kCxx | kOpenssl, [&] { return zmr_createdynamicsdo(s, &d, data.c_str(), "text/plain", "Contract", head); },
      [&](int rc, uint64_t n, bool) {
        if (rc == 0) {
          // The test expects every successful run to write XML byte-equal to the reference SDO
          // built before the sweep.
          EXPECT_EQ(xmlOf(d), dynamicxml) << "allocation " << n;
          EXPECT_EQ(0, zmr_sdofree(s, d));
        } else {
          EXPECT_EQ(d, nullptr) << "allocation " << n;
        }
        return !failed();
      });
}

TEST_F(SdoUnderAllocationFailure, ReadWriteListAndTakeApart) {
  seidsdo** h = nullptr;
  ASSERT_EQ(0, zmr_createsdo(s, &h, data.c_str(), "text/plain", "Bl\xE6 & <b>", userPkcs7.c_str(),
                             merchantPkcs7.c_str(), userOcsp.c_str(), merchantOcsp.c_str()));
  const std::string xml = xmlOf(h);
  ASSERT_EQ(0, zmr_sdofree(s, h));
  // Parsing the written XML back must give an SDO that writes the identical text.
  allocfail::sweep(
      kCxx | kOpenssl, [&] { return zmr_xmltosdoex(s, xml.c_str(), &h); },
      [&](int rc, uint64_t n, bool) {
        if (rc == 0) {
          EXPECT_EQ(xmlOf(h), xml) << "allocation " << n;
          EXPECT_EQ(0, zmr_sdofree(s, h));
        } else {
          EXPECT_EQ(h, nullptr) << "allocation " << n;
        }
        return !failed();
      });

  // One parsed SDO is kept for the read-only sweeps below and for the document change.
  ASSERT_EQ(0, zmr_xmltosdoex(s, xml.c_str(), &h));
  char* out = nullptr;
  // The text is written straight into the caller's malloc'ed copy.
  constexpr unsigned kAny = kCxx | kOpenssl | kMalloc;
  allocfail::sweep(
      kAny, [&] { return zmr_sdotoxmlex(s, h, &out); },
      [&](int rc, uint64_t n, bool) {
        // out is set back to null for the next run; on failure it must still be null, so got is
        // empty.
        std::string got = zmrtest::take(std::exchange(out, nullptr));
        EXPECT_EQ(got, rc == 0 ? xml : "") << "allocation " << n;
        return !failed();
      });
  ASSERT_EQ(0, zmr_dynamicsdogetsigners(s, h, &out));
  const std::string signers = zmrtest::take(out);
  // Shared by both signer sweeps: the signer text from the SDO handle and from its XML must be the
  // same.
  auto judgeSigners = [&](int rc, uint64_t n, bool) {
    std::string got = zmrtest::take(std::exchange(out, nullptr));
    EXPECT_EQ(got, rc == 0 ? signers : "") << "allocation " << n;
    return !failed();
  };
  allocfail::sweep(
      kCxx | kOpenssl, [&] { return zmr_dynamicsdogetsigners(s, h, &out); }, judgeSigners);
  // Only C++ allocations are failed for the XML form of the call.
  allocfail::sweep(
      kCxx, [&] { return zmr_dynamicsdoxmlgetsigners(s, xml.c_str(), &out); }, judgeSigners);

  // Adding the document: the old one stays on failure.
  const std::string other = zmrtest::toBase64("another document");
  allocfail::sweep(
      kCxx | kOpenssl, [&] { return zmr_sdoadddata(s, h, other.c_str()); },
      [&](int rc, uint64_t n, bool) {
        const std::string now = xmlOf(h);
        if (rc != 0) {
          EXPECT_EQ(now, xml) << "allocation " << n;
        } else {
          // Success is judged by finding the new base64 text as SignersDocument content; h is then
          // rebuilt from xml so the next run starts from the original SDO.
          EXPECT_NE(now.find("<SignersDocument>" + other + "<"), std::string::npos) << "allocation " << n;
          EXPECT_EQ(0, zmr_sdofree(s, h));
          EXPECT_EQ(0, zmr_xmltosdoex(s, xml.c_str(), &h));
        }
        return !failed();
      });
  // Freeing allocates nothing that can fail it.
  EXPECT_EQ(0, zmr_sdofree(s, h));

  // All four outputs start null; a failed extraction must leave every one of them null.
  char *document = nullptr, *mimetype = nullptr, *description = nullptr;
  signatures* pairs = nullptr;
  allocfail::sweep(
      kCxx | kOpenssl,
      [&] { return zmr_sdoxmlextractsignatures(s, xml.c_str(), &document, &mimetype, &description, &pairs); },
      [&](int rc, uint64_t n, bool) {
        if (rc == 0) {
          // The test expects a classic SDO's XML to give back an empty document, the description
          // unescaped with its non-ASCII byte, and exactly two pairs: the user's PKCS#7 first, the
          // merchant's OCSP answer second.
          EXPECT_EQ(zmrtest::take(std::exchange(document, nullptr)), "") << "allocation " << n;
          EXPECT_EQ(zmrtest::take(std::exchange(mimetype, nullptr)), "text/plain") << "allocation " << n;
          EXPECT_EQ(zmrtest::take(std::exchange(description, nullptr)), "Bl\xE6 & <b>") << "allocation " << n;
          EXPECT_TRUE(pairs != nullptr && pairs->next != nullptr && pairs->next->next == nullptr &&
                      pairs->pkcs7 == userPkcs7 && pairs->next->ocsp == merchantOcsp)
              << "allocation " << n;
          // The pairs are released through the library and pairs is reset to null for the next
          // run.
          EXPECT_EQ(0, zmr_signaturesfree(s, std::exchange(pairs, nullptr)));
        } else {
          EXPECT_TRUE(document == nullptr && mimetype == nullptr && description == nullptr && pairs == nullptr)
              << "allocation " << n;
        }
        return !failed();
      });
}

TEST_F(SdoUnderAllocationFailure, SealingAndAddingSignatures) {
  seidsdo** h = dynamic();
  ASSERT_NE(h, nullptr);
  // The SDO holds its document before each seal attempt; unsealed is the XML of that state.
  ASSERT_EQ(0, zmr_sdoadddata(s, h, data.c_str()));
  const std::string unsealed = xmlOf(h);

  // A failed seal leaves the SDO as it was, or sealed anew when only the
  // closing validation failed; a seal made with 0 validates.
  uint64_t runs = allocfail::sweep(
      kCxx, [&] { return zmr_sdoseal(s, h, merchantOcsp.c_str(), nullptr); },
      [&](int rc, uint64_t n, bool) {
        // now is read before h is replaced, so each outcome is judged on the SDO the call itself
        // changed.
        const std::string now = xmlOf(h);
        if (rc == 0) {
          EXPECT_EQ(0, zmr_dynamicsdovalidate(s, h, nullptr, 1, 0)) << "allocation " << n;
        } else if (now != unsealed) {
          EXPECT_NE(now.find("<SDOSeal>"), std::string::npos) << "allocation " << n;
        }
        // No outcome may leave an SDO that cannot be written, which xmlOf would show as "code N".
        EXPECT_EQ(now.find("code "), std::string::npos) << "allocation " << n;
        EXPECT_EQ(0, zmr_sdofree(s, h));
        // A fresh unsealed SDO with its document replaces h after every run, since a seal that
        // succeeded or half-succeeded changed it.
        h = dynamic();
        EXPECT_EQ(0, zmr_sdoadddata(s, h, data.c_str()));
        return !failed();
      });
  EXPECT_GT(runs, 50u);

  // A second signature over the same document, made with the merchant's signing key.
  const std::string second = zmrtest::sdoSignature(m.pki.merchantSign, kDocument);
  zmrtest::SignatureList more;
  more.add(second, merchantOcsp);
  signatures* head = more.link();
  runs = allocfail::sweep(
      kCxx, [&] { return zmr_sdoaddsignature(s, h, head, nullptr); },
      [&](int rc, uint64_t n, bool) {
        const std::string now = xmlOf(h);
        if (rc == 0) {
          EXPECT_EQ(0, zmr_dynamicsdovalidate(s, h, nullptr, 2, 1)) << "allocation " << n;
        } else if (now != unsealed) {
          // A failure that changed the SDO must have written the new signature into it.
          EXPECT_NE(now.find(second), std::string::npos) << "allocation " << n;
        }
        EXPECT_EQ(now.find("code "), std::string::npos) << "allocation " << n;
        EXPECT_EQ(0, zmr_sdofree(s, h));
        h = dynamic();
        EXPECT_EQ(0, zmr_sdoadddata(s, h, data.c_str()));
        return !failed();
      });
  // Each signature is decoded once per check, so adding one allocates less
  // than sealing does; the floor only proves the sweep went the whole way.
  EXPECT_GT(runs, 40u);

  // The last SDO built by the judge is freed here.
  EXPECT_EQ(0, zmr_sdofree(s, h));
}

TEST_F(SdoUnderAllocationFailure, Validating) {
  seidsdo** h = dynamic();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(0, zmr_sdoadddata(s, h, data.c_str()));
  // Sealed once, outside the sweeps; sealed is the XML every validation must leave unchanged.
  ASSERT_EQ(0, zmr_sdoseal(s, h, merchantOcsp.c_str(), nullptr));
  const std::string sealed = xmlOf(h);
  auto validating = [&](int rc, uint64_t n, bool) {
    // The code itself may be 0, 33001 or anything from 5000 up, but the SDO must write exactly as
    // before.
    EXPECT_TRUE(rc == 0 || rc == 33001 || rc >= 5000) << "allocation " << n << ": " << rc;
    EXPECT_EQ(xmlOf(h), sealed) << "allocation " << n;
    return !failed();
  };
  // Four entry points are swept in turn: the handle with the base64 document, the handle alone,
  // the sealed XML text, and the simple XML check.
  allocfail::sweep(
      kCxx, [&] { return zmr_dynamicsdovalidate(s, h, data.c_str(), 1, 0); }, validating);
  allocfail::sweep(
      kCxx, [&] { return zmr_sdovalidate(s, h, 0); }, validating);
  allocfail::sweep(
      kCxx, [&] { return zmr_sdoxmlvalidate(s, sealed.c_str(), 0); }, validating);
  allocfail::sweep(
      kCxx, [&] { return zmr_simpledynamicsdoxmlvalidate(s, sealed.c_str(), 1); }, validating);
  // After every failure the SDO still validates.
  EXPECT_EQ(0, zmr_sdovalidate(s, h, 0));
  EXPECT_EQ(0, zmr_sdofree(s, h));
}

}  // namespace
