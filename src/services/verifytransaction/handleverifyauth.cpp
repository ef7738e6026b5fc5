/*
 * Handles a verifyAuth request. authenticateclient checks the client's PKCS#7 against the
 * serverChallenge item left by initialisation. Then the signer's certificate status is pushed and
 * an optional rtReport is stored. The operation item is pushed before the challenge is read. The
 * PKCS#7 decoded during authentication is handed on, so the status query need not decode the text
 * again.
 */
#include "misc/status.h"
#include "services/challenges/challengesops.h"
#include "services/transactiondata/requestfields.h"
#include "services/verifytransaction/verifytransactionops.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

constexpr Where kAt{"verifytransactionrequest::"};

}  // namespace

int handleverifyauth(const Session& s, std::string_view form) {
  std::optional<std::string> pkcs7 = formfield(form, "pkcs7");
  if (!pkcs7) return fail(kNoPkcs7, kAt, "handleverifyauth: \"pkcs7\" missing in transaction data.\n");
  if (int rc = pushinfoitem(s, "operation", "verifyAuth"); rc != kOk)
    return fail(rc, kAt, "handleverifyauth: Unable to set infoitem \"operation\".\n");
  std::string challenge;
  if (int rc = popinfoitem(s, "serverChallenge", challenge); rc != kOk)
    return fail(rc, kAt, "handleverifyauth: Could not retrieve infoitem \"serverchallenge\".\n");
  Pkcs7Ptr p7;
  if (int rc = authenticateclient(s, *pkcs7, challenge, &p7); rc != kOk)
    return fail(rc, kAt, "handleverifyauth: Error occured during AuthenticateClient.\n");

  if (int rc = pushuserstatus(s, *pkcs7, p7.get(), "verifytransactionrequest::verifytransactionrequest: "); rc != kOk)
    return rc;

  std::optional<std::string> report = formfield(form, "rtReport");
  if (!report) return kOk;
  // Undoes the report's pairs if storing rtReport itself fails; the status items pushed above
  // stay.
  PushedItems pushed;
  if (int rc = handlereportdata(s, *report); rc != kOk)
    return fail(rc, kAt, "handleerror: Error occured parsing rtReport.\n");
  if (int rc = pushinfoitem(s, "rtReport", *report); rc != kOk)
    return fail(rc, kAt, "handleverifyauth: Error setting infoitem \"rtReport\".\n");
  pushed.keep();
  return kOk;
}

}  // namespace zmr
