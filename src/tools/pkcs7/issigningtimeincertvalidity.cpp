/*
 * Checks that the first signer's signing time lies within the validity period of every signer
 * certificate. The text is decoded and parsed unless the caller passes an already parsed PKCS#7. A
 * PKCS#7 without a UTCTime signing time passes. Each certificate is then compared at the bounds of
 * its period.
 */
#include "tools/pkcs7/issigningtimeincertvalidity.h"

#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "misc/status.h"
#include "store/threadstore.h"
#include "tools/certificates/certtime.h"
#include "tools/codecs/base64.h"
#include "tools/pkcs7/parsepkcs7.h"

namespace zmr {

// This overload parses into a local p7, which is freed on return.
int issigningtimeincertvalidity(std::string_view pkcs7base64) {
  Pkcs7Ptr p7;
  return issigningtimeincertvalidity(pkcs7base64, p7);
}

int issigningtimeincertvalidity(std::string_view pkcs7base64, Pkcs7Ptr& p7) {
  // A p7 that is already set is used as it is, and the text is ignored. If the text is parsed
  // here, the result stays in the caller's p7.
  if (!p7) {
    std::vector<unsigned char> der;
    if (int rc = decodebase64(pkcs7base64, der); rc != kOk)
      return fail(rc, "verifydata_verifydata: An error occured trying to base64 decode the pkcs7 input.\n");
    if (!parsepkcs7(der.data(), der.size(), p7))
      return fail(kTimeParse,
                  "certtools_issigningtimeincertvalidity: An error occured trying to parse the der encoded pkcs7 to "
                  "an pkcs7 structure.\n");
  }
  STACK_OF(PKCS7_SIGNER_INFO)* sis = PKCS7_get_signer_info(p7.get());
  if (sis == nullptr || sk_PKCS7_SIGNER_INFO_num(sis) <= 0)
    return fail(kTimeNoSigners, "certtools_issigningtimeincertvalidity: No signers information in pkcs7.\n");
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sis, 0);
  ASN1_TYPE* attr = si != nullptr ? PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime) : nullptr;
  // A missing signing time, or one that is not UTCTime, is accepted without any certificate check.
  if (attr == nullptr || attr->type != V_ASN1_UTCTIME || attr->value.utctime == nullptr) return kOk;
  int64_t seconds = 0;
  if (!asn1timetotime(attr->value.utctime, seconds))
    return fail(kTimeParse,
                "certtools_issigningtimeincertvalidity: The signingtime in the pkcs7 could not be converted.\n");
  time_t t = static_cast<time_t>(seconds);
  // With flags 0, the signers are looked up among the PKCS#7's certificates; if any signer is
  // missing, the whole result is null.
  BorrowedX509StackPtr signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  // PKCS7_get0_signers may leave entries on OpenSSL's error queue; this clears them whether or not
  // it succeeded.
  ERR_clear_error();
  if (!signers || sk_X509_num(signers.get()) <= 0)
    return fail(kTimeNoSignerCert, "certtools_issigningtimeincertvalidity: The pkcs7 does not contain any signers!.\n");
  // Each signer certificate is checked in turn, and the first one that fails decides the code.
  for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
    X509* cert = sk_X509_value(signers.get(), i);
    // X509_cmp_time gives 0 when it cannot compare; that is no proof of
    // validity, so it fails like a time outside the period.
    if (X509_cmp_time(X509_get0_notBefore(cert), &t) != -1)
      return fail(kSignedBeforeValidity,
                  "certtools_issigningtimeincertvalidity: The signingtime in the pkcs7 is before the notbefore date in "
                  "the certificate.\n");
    // X509_cmp_time gives 1 only when notAfter is later than t. A signing time equal to notAfter
    // therefore fails, as does a comparison that cannot be made.
    if (X509_cmp_time(X509_get0_notAfter(cert), &t) != 1)
      return fail(kSignedAfterValidity,
                  "certtools_issigningtimeincertvalidity: The signingtime in the pkcs7 is after the notafter date in "
                  "the certificate.\n");
  }
  return kOk;
}

}  // namespace zmr
