// The OCSP request signed in the HSM, under allocation failure: a request
// handed out verifies with the merchant's certificate, and a DigestInfo
// that cannot be made (4012) is reported under the request signer's name.
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <zmr/zmr.h>

#include <memory>
#include <new>
#include <optional>
#include <string>

#include "allocfail/failingalloc.h"
#include "misc/ossl.h"
#include "services/certstatus/certstatusops.h"
#include "store/threadstore.h"
#include "support/apitest.h"
#include "support/hsmmerchant.h"
#include "support/storesession.h"

namespace {

std::string takeerror() {
  std::optional<std::string> text;
  zmr::getlasterror(text);
  return text.value_or("");
}

// Parses the DER and checks its signature against signer alone. OCSP_NOINTERN keeps any
// certificates inside the request out of the search, and OCSP_NOVERIFY skips chain building, so
// the empty store is enough. Any parse or allocation failure, an empty der included, gives false.
bool requestverifies(const std::string& der, X509* signer) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)> request(
      d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size())), OCSP_REQUEST_free);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The stack is freed with sk_X509_free and not pop_free, so signer is not freed here and stays
  // owned by the caller's PKI.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> certs(sk_X509_new_null(),
                                                                   [](STACK_OF(X509) * s) { sk_X509_free(s); });
  if (!request || !store || !certs || sk_X509_push(certs.get(), signer) <= 0) return false;
  // The signature alone: the merchant's chain is not what is judged here.
  return OCSP_request_verify(request.get(), certs.get(), store.get(), OCSP_NOVERIFY | OCSP_NOINTERN) == 1;
}

TEST(OcspRequestSigningUnderAllocationFailure, HsmDigestInfoFailureNamesTheRequestSigner) {
  const zmrtest::TestPki pki = zmrtest::makePki(2);
  zmrtest::HsmMerchant hsm;
  ASSERT_TRUE(zmrtest::makeHsmMerchant("allocfail-ocsp-hsm", pki, hsm));
  // SoftHSM2 exits when its own allocation fails.
  allocfail::spare("libsofthsm2");
  ASSERT_EQ(zmr_hsminitialize(zmrtest::kSoftHsmModule), 0);
  const int session = zmrtest::openMerchant(hsm);
  ASSERT_GE(session, 0);
  zmr::SessionRef s = zmrtest::sessionState(session);

  std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)> request(nullptr, OCSP_REQUEST_free);
  // A fresh unsigned request is built for each run because signing writes a signature into the
  // request. add0 hands the certificate ID to the request, so only the request is freed.
  auto makerequest = [&] {
    request.reset(OCSP_REQUEST_new());
    OCSP_CERTID* id = OCSP_cert_to_id(nullptr, pki.endUser.get(), pki.ca.get());
    // An ASSERT in this void lambda returns only from the lambda. The failure is still recorded,
    // and the sweep's check then stops the sweep through HasFailure.
    ASSERT_TRUE(request && id && OCSP_request_add0_id(request.get(), id));
  };
  std::string signedder;
  makerequest();
  // One run with no failures injected shows that the setup yields a verifiable request before any
  // failure is counted.
  ASSERT_EQ(zmr::signocsprequest(*s, request.get(), signedder), 0) << takeerror();
  ASSERT_TRUE(requestverifies(signedder, pki.merchantSign.get()));

  int digestfailures = 0;
  uint64_t runs = allocfail::sweep(
      allocfail::kCxx | allocfail::kOpenssl,
      [&] {
        {
          // The Pause lives only for this block, so building the request stays apart from the
          // allocations under test, which are those of signocsprequest.
          allocfail::Pause pause;
          makerequest();
        }
        // As the exported functions' frame does.
        try {
          return zmr::signocsprequest(*s, request.get(), signedder);
        } catch (const std::bad_alloc&) {
          // The output is cleared so that the check's "nothing handed out" expectation holds on
          // this path as it does for every other failing code.
          signedder.clear();
          return 33001;
        }
      },
      [&](int rc, uint64_t n, bool) {
        const std::string error = takeerror();
        // On success the output must verify with the merchant's signing certificate. On any other
        // code it must be empty, so a half-written signature never passes.
        if (rc == 0) {
          EXPECT_TRUE(requestverifies(signedder, pki.merchantSign.get())) << "0 with allocation " << n << " failed";
        } else {
          EXPECT_EQ(signedder, "") << "allocation " << n;
        }
        if (rc == 4012) {
          ++digestfailures;
          // Only the end of the text is fixed, because lines from lower layers may come before the
          // last one.
          EXPECT_TRUE(error.ends_with(
              "getcertstatus_signocsprequest: An error occured signing the data with HSM private keys\n"))
              << "allocation " << n << ":\n"
              << error;
        }
        // Returning false once any expectation has failed ends the sweep, so one fault is not
        // repeated for every later allocation.
        return !::testing::Test::HasFailure();
      });
  EXPECT_GT(runs, 20u) << "the sweep stopped early";
  // At least one injected failure must have ended in 4012, so the named error path is really
  // reached.
  EXPECT_GT(digestfailures, 0) << "no allocation failure reached the DigestInfo";
  // The session reference is dropped before the session is closed, and the SoftHSM2 exemption is
  // reset before the module is finalised.
  s.reset();
  allocfail::spare(nullptr);
  EXPECT_EQ(zmr_closesession(session), 0);
  std::ignore = zmr_finalize();
}

}  // namespace
