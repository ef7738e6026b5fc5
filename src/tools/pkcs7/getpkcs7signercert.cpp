/*
 * Finds certificates within a parsed PKCS#7. The first SignerInfo's certificate is found among the
 * PKCS#7's certificates, and the issuer lookup builds on that result. Every failure returns the
 * same code, so callers cannot tell the causes apart by code.
 */
#include "tools/pkcs7/getpkcs7signercert.h"
#include "misc/status.h"
#include "store/threadstore.h"

namespace zmr {

int getpkcs7signercert(PKCS7* p7, X509*& out) {
  // A null p7 leaves infos null, and the count of a null stack is not positive, so this takes the
  // same failure path as a PKCS#7 without signers.
  STACK_OF(PKCS7_SIGNER_INFO)* infos = p7 != nullptr ? PKCS7_get_signer_info(p7) : nullptr;
  if (sk_PKCS7_SIGNER_INFO_num(infos) <= 0)
    return fail(kP7NoSignerInfos, "pkcs7tools_getpkcs7signercert: Did not find any signer_informations in pkcs7.\n");
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  if (si == nullptr)
    return fail(kP7NoSignerInfos, "pkcs7tools_getpkcs7signercert: Did not find any signer_information in pkcs7.\n");
  // The certificate is found by the SignerInfo's issuer and serial among the PKCS#7's
  // certificates. No copy is made.
  X509* cert = PKCS7_cert_from_signer_info(p7, si);
  if (cert == nullptr)
    return fail(kP7NoSignerInfos, "pkcs7tools_getpkcs7signercert: Did not find signing certificate in pkcs7.\n");
  out = cert;
  return 0;
}

// A failure in the signer lookup has already appended its own line; a second line is added here.
int getpkcs7issuercert(PKCS7* p7, X509*& out) {
  X509* signer = nullptr;
  if (getpkcs7signercert(p7, signer) != 0)
    return fail(kP7NoSignerInfos,
                "pkcs7tools_getpkcs7issuercert: An error occured retrieving the signing certificate from the "
                "pkcs7.\n");
  // A signer was found, so p7 is signedData with its content present.
  X509* issuer = X509_find_by_subject(p7->d.sign->cert, X509_get_issuer_name(signer));
  // The issuer is matched by subject name only, and the first certificate whose subject matches is
  // taken, whatever its key.
  if (issuer == nullptr)
    return fail(kP7NoSignerInfos,
                "pkcs7tools_getpkcs7issuercert: Did not find the certificate for the issuer of the signing "
                "certificate.\n");
  out = issuer;
  return 0;
}

}  // namespace zmr
