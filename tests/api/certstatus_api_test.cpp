// The exported certificate-status functions: the argument frame, the
// answer and the billing text handed to the caller, also with a failure
// code.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zmr/zmr.h>

#include <string>

#include "support/apitest.h"
#include "support/vastandin.h"
#include "support/verifiers.h"

namespace {

// Each test starts the library, builds a two-level certificate hierarchy and a
// validation-authority setup from it, opens a merchant session and sets its operation item.
// TearDown undoes these in reverse order, so no items or sessions carry over between tests.
class CertStatusApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, zmr_initialize());
    pki = zmrtest::makePki(2);
    setup = zmrtest::makeVaSetup("cs-api", pki, false);
    session = zmrtest::openMerchant(setup.merchant);
    ASSERT_GE(session, 0);
    ASSERT_EQ(0, zmr_setinfoitem(session, "operation", "verifyAuth"));
    // This is one page with no access at all, so any read through a pointer into it faults. Both
    // the unreadable text and the unreadable out-pointer below are cast from it.
    unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  void TearDown() override {
    munmap(unreadable, 4096);
    EXPECT_EQ(0, zmr_removeinfoitems(session));
    EXPECT_EQ(0, zmr_finalize());
  }
  zmrtest::TestPki pki;
  zmrtest::VaSetup setup;
  int session = -1;
  void* unreadable = nullptr;
};

TEST_F(CertStatusApi, ArgumentFrame) {
  std::string pkcs7 = zmrtest::endUserPkcs7(pki);
  const char* p = pkcs7.c_str();
  auto* badtext = static_cast<const char*>(unreadable);
  auto** badout = static_cast<char**>(unreadable);
  char* out = nullptr;
  char* nonce = nullptr;
  int s = session;
  // The calls run while the array is being built, each once and in the order listed, before any
  // expectation is checked.
  struct Case {
    const char* what;
    int code;
    int rc;
  } cases[] = {
      {"negative session", 33002, zmr_getcertstatus(-1, p, &out)},
      {"null pkcs7", 33002, zmr_getcertstatus(s, nullptr, &out)},
      {"unreadable pkcs7", 33003, zmr_getcertstatus(s, badtext, &out)},
      {"null out", 33002, zmr_getcertstatus(s, p, nullptr)},
      {"unreadable out", 33003, zmr_getcertstatus(s, p, badout)},
      {"nonce: negative session", 33002, zmr_getcertstatuswithnonce(-1, p, &out, &nonce)},
      {"nonce: null pkcs7", 33002, zmr_getcertstatuswithnonce(s, nullptr, &out, &nonce)},
      {"nonce: null out", 33002, zmr_getcertstatuswithnonce(s, p, nullptr, &nonce)},
      {"nonce: unreadable nonce", 33003, zmr_getcertstatuswithnonce(s, p, &out, badout)},
      {"own: negative session", 33002, zmr_getowncertstatus(-1, &out)},
      {"own: null out is probed", 33003, zmr_getowncertstatus(s, nullptr)},
      {"own: unreadable out", 33003, zmr_getowncertstatus(s, badout)},
      {"closed session", 2009, zmr_getcertstatus(999, p, &out)},
      {"own: closed session", 2009, zmr_getowncertstatus(999, &out)},
  };
  // zmr_getowncertstatus answers 33003 for a null out-pointer where the other two calls answer
  // 33002. Session 999 passes the frame and meets 2009, because no such session is open.
  for (const Case& c : cases) EXPECT_EQ(c.code, c.rc) << c.what;
  // No failing call wrote a result, and the validation authority received no request: the frame
  // and the session check both come before any request is sent.
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(nullptr, nonce);
  EXPECT_TRUE(setup.va->requests().empty());
}

TEST_F(CertStatusApi, AnswerAndBillingTextHandedOver) {
  std::string pkcs7 = zmrtest::endUserPkcs7(pki);
  char* ocsp = nullptr;
  char* nonce = nullptr;
  ASSERT_EQ(0, zmr_setinfoitem(session, "traceId", "order-17"));
  EXPECT_EQ(0, zmr_getcertstatuswithnonce(session, pkcs7.c_str(), &ocsp, &nonce)) << zmrtest::recentError();
  // Both texts are taken into strings right after the call, before the next call reuses the same
  // out-pointers.
  std::string answer = zmrtest::take(ocsp), billing = zmrtest::take(nonce);
  ASSERT_EQ(1u, setup.va->requests().size());
  // The billing text handed back is the same value the request carried in its billing extension.
  // An absent extension compares as empty, which fails here because the prefix check below needs a
  // non-empty text.
  EXPECT_EQ(setup.va->requests()[0].extension(zmrtest::kOidBilling).value_or(""), billing);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check for
  // "A;;".
  EXPECT_EQ(0u, billing.rfind("A;;", 0)) << billing;
  zmr::OcspBasicRespPtr basic = zmrtest::parseOcspBasic(zmrtest::fromBase64(answer));
  // The answer is base64 of a DER basic OCSP response that holds exactly one single response.
  EXPECT_EQ(1, OCSP_resp_count(basic.get()));

  // Without a nonce pointer the same call works.
  EXPECT_EQ(0, zmr_getcertstatuswithnonce(session, pkcs7.c_str(), &ocsp, nullptr)) << zmrtest::recentError();
  EXPECT_NE("", zmrtest::take(ocsp));

  // A revoked certificate: the code, the answer and the billing text.
  setup.va->answer([&](const zmrtest::VaRequest& r) {
    zmrtest::OcspSpec spec = setup.va->goodSpec(r);
    spec.singles[0].status = V_OCSP_CERTSTATUS_REVOKED;
    return zmrtest::VaStandin::reply(spec);
  });
  // A revoked status still hands out both the answer and the billing text along with 13012. The
  // two error lines run innermost first.
  EXPECT_EQ(13012, zmr_getcertstatuswithnonce(session, pkcs7.c_str(), &ocsp, &nonce));
  EXPECT_EQ(
      "getcertstatus_getocspresponsestatus: The certificate in request is revoked.\n"
      "getcertstatus_getcertstatus: An error occured trying to retrieve the status in the ocsp response\n",
      zmrtest::recentError(session));
  EXPECT_NE("", zmrtest::take(ocsp));
  EXPECT_NE("", zmrtest::take(nonce));
  // The call without a nonce gives the same code and still hands out its answer.
  EXPECT_EQ(13012, zmr_getcertstatus(session, pkcs7.c_str(), &ocsp));
  EXPECT_NE("", zmrtest::take(ocsp));

  // A failure before the answer hands nothing over.
  setup.va->server().setBehaviour(zmrtest::Behaviour::reset);
  // With the server set to reset, the call fails before any answer arrives and ocsp stays null.
  // The billing text was built before sending, so it is still handed over.
  EXPECT_EQ(35011, zmr_getcertstatuswithnonce(session, pkcs7.c_str(), &ocsp, &nonce));
  EXPECT_EQ(nullptr, ocsp);
  EXPECT_NE("", zmrtest::take(nonce)) << "the billing text was sent";
}

}  // namespace
