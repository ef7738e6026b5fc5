/*
 * Handles a single-document verifySign request. The client's PKCS#7 must verify over the
 * base64-decoded signeddata item from initialisation, with signing key usage and a granted policy,
 * before the signer's certificate status is pushed. The server's ocsp field is pushed as
 * serverOcsp, and the operation as verifySign, before verification runs, so both stay set when it
 * fails.
 */
#include <vector>

#include "misc/status.h"
#include "services/transactiondata/requestfields.h"
#include "services/verifying/verifyingops.h"
#include "services/verifytransaction/verifytransactionops.h"
#include "store/threadstore.h"
#include "tools/certificates/certchecks.h"
#include "tools/codecs/base64.h"
#include "tools/pkcs7/pkcs7signatureverify.h"

namespace zmr {
namespace {

constexpr Where kAt{"verifytransactionrequest::"};

}  // namespace

int handleverifysign(const Session& s, std::string_view form) {
  std::optional<std::string> pkcs7 = formfield(form, "pkcs7");
  if (!pkcs7) return fail(kNoPkcs7, kAt, "handleverifysign: \"pkcs7\" missing in transaction data.\n");
  std::optional<std::string> serverocsp = formfield(form, "ocsp");
  if (!serverocsp) return fail(kNoOcsp, kAt, "handleverifysign: \"ocsp\" missing in transaction data.\n");
  if (int rc = pushinfoitem(s, "serverOcsp", *serverocsp); rc != kOk)
    return fail(rc, kAt, "handleverifysign: Could not set infoitem \"serverocsp\".\n");
  std::string signeddata;
  if (int rc = popinfoitem(s, "signeddata", signeddata); rc != kOk)
    return fail(rc, kAt, "handleverifysign: Could not retrieve infoitem \"signeddata\".\n");
  if (int rc = pushinfoitem(s, "operation", "verifySign"); rc != kOk)
    return fail(rc, kAt, "handleverifyauth: Unable to set infoitem \"operation\".\n");
  std::vector<unsigned char> bytes;
  if (int rc = decodebase64(signeddata, bytes); rc != kOk)
    return fail(rc, kAt, "handleverifysign: Could not base64 decode data to be verified.\n");
  static constexpr int usages[] = {kUsageSigning};
  Pkcs7Ptr p7;
  // DataIs::content means bytes are the signed data itself, not its digest. p7 receives the
  // decoded PKCS#7 only on success, so it is set when pushuserstatus reads it.
  if (int rc = verifydata(s, *pkcs7, bytes.data(), bytes.size(), DataIs::content, usages, 1, ChainCheck::policy, &p7);
      rc != kOk)
    return fail(rc, kAt, "handleverifysign: Error occured during verification of signed data.\n");

  return pushuserstatus(s, *pkcs7, p7.get(), "verifytransactionrequest::handleverifysign: ");
}

}  // namespace zmr
