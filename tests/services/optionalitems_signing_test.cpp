// Every place under signing and certificate status that reads an optional
// info item of the calling thread, reached with the state of a session
// that was closed after the item was set: a call in flight keeps its
// session whole, so the item must count as it would with the session open.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <optional>
#include <string>

#include "certstatustest.h"
#include "services/signing/signingops.h"
#include "signingtest.h"
#include "store/threadstore.h"
#include "support/apitest.h"
#include "support/storesession.h"
#include "support/vastandin.h"

namespace {

enum class Op { signdata, getcertstatus };

// What the operation gave, and what the validation authority was asked.
struct Result {
  std::string pkcs7;
  certstatustest::Outcome status;
  zmrtest::VaRequest request;
};

// A row's check of its result: whether the item was honoured (expected is
// the row's own figure, where the check needs one).
using Check = void (*)(const Result&, const char* expected);

struct Row {
  const char* item;
  const char* value;
  Op op;
  Check honoured;
  const char* expected;
};

void isoProfile(const Result& r, const char*) {
  zmr::Pkcs7Ptr p7 = signingtest::parse(r.pkcs7);
  ASSERT_TRUE(p7);
  PKCS7_SIGNER_INFO* si = signingtest::signer(p7.get());
  EXPECT_NE("", signingtest::attributeDer(si, signingtest::kSigningCertV2));
  EXPECT_EQ("", signingtest::attributeDer(si, signingtest::kSigningTime));
}

void fullResponse(const Result& r, const char*) {
  EXPECT_TRUE(r.status.fullocsp.has_value());
  EXPECT_EQ("OCSP_RFC6960_COMPATIBLE", r.request.extension(zmrtest::kOidRfc6960Flag).value_or("<absent>"));
}

void wanted(const Result& r, const char* expected) {
  EXPECT_EQ(expected, r.request.extension(zmrtest::kOidWanted).value_or("<absent>"));
}

void billingStarts(const Result& r, const char* expected) {
  const std::string billing = r.status.nonce.value_or("");
  EXPECT_EQ(0u, billing.rfind(expected, 0)) << billing;
}

void billingEnds(const Result& r, const char* expected) {
  const std::string billing = r.status.nonce.value_or(""), tail = expected;
  EXPECT_TRUE(billing.size() > tail.size() && billing.compare(billing.size() - tail.size(), tail.size(), tail) == 0)
      << billing;
}

constexpr Row kRows[] = {
    {"cmsFormat", "PKCS7_ISO320001", Op::signdata, isoProfile, nullptr},
    {"ocspFormat", "OCSP_RFC6960_COMPATIBLE", Op::getcertstatus, fullResponse, nullptr},
    {"addsocialno", "true", Op::getcertstatus, wanted, "2.999.10.1.16.3.2"},
    {"addaccountno", "true", Op::getcertstatus, wanted, ",2.999.10.1.16.3.1"},
    {"addorganisationno", "true", Op::getcertstatus, wanted, ",2.999.10.1.16.3.3"},
    {"BillingPrefix", "shop42", Op::getcertstatus, billingStarts, "shop42;"},
    {"traceId", "trace-7", Op::getcertstatus, billingEnds, ";trace-7"},
};

class OptionalItems : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, zmr_initialize()); }
  void TearDown() override { EXPECT_EQ(0, zmr_finalize()); }
};

TEST_F(OptionalItems, CountAfterTheSessionClosed) {
  zmrtest::TestPki pki = zmrtest::makePki(2);
  zmrtest::VaSetup setup = zmrtest::makeVaSetup("optionalitems-signing", pki, false);
  const zmrtest::MerchantFiles& m = setup.merchant;
  const std::string pkcs7 = zmrtest::endUserPkcs7(pki);
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.item) + "=" + row.value);
    const int number = zmrtest::openMerchant(m);
    ASSERT_GE(number, 0);
    // The end user's certificate is personal: the operation says which use
    // is billed (and a signing one lets the RFC 6960 flag go).
    if (row.op == Op::getcertstatus) {
      ASSERT_EQ(0, zmr_setinfoitem(number, "operation", "verifySign"));
    }
    ASSERT_EQ(0, zmr_setinfoitem(number, row.item, row.value));
    zmr::SessionRef held = zmrtest::sessionState(number);
    ASSERT_EQ(0, zmr_closesession(number));

    Result r;
    int rc = -1;
    if (row.op == Op::signdata) {
      rc = zmr::signdata(*held, "data", r.pkcs7, zmr::KeyRole::signing, zmr::ChannelNonce::with);
    } else {
      const size_t asked = setup.va->requests().size();
      certstatustest::Outcome& o = r.status;
      rc = zmr::getcertstatus(*held, pkcs7.c_str(), o.ocsp, &o.nonce, &o.fullocsp);
      if (rc == 0) {
        EXPECT_EQ(asked + 1, setup.va->requests().size());
        r.request = setup.va->lastRequest().value_or(zmrtest::VaRequest{});
      }
    }
    EXPECT_EQ(0, rc) << zmrtest::recentError();
    if (rc == 0) row.honoured(r, row.expected);
    EXPECT_EQ(0, zmr::removeallinfoitems(*held));
  }
}

}  // namespace
