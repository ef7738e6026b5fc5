/*
 * Reads the policy OID of a PKCS#7's signer certificate. It decodes the base64 input, finds the
 * first signer's certificate, and reads that certificate's policy. A failure in either inner step
 * keeps the inner code and appends this function's line after the inner one.
 */
#include "tools/pkcs7/getpkcs7policyoid.h"
#include "misc/status.h"
#include "store/threadstore.h"
#include "tools/certificates/certtools.h"
#include "tools/pkcs7/getpkcs7signercert.h"
#include "tools/pkcs7/parsepkcs7.h"

namespace zmr {

int getpkcs7policyoid(std::string_view pkcs7base64, std::string& out) {
  Pkcs7Ptr p7;
  int rc =
      decodepkcs7(pkcs7base64, p7,
                  "pkcs7tools_getpkcs7policyoid: An error occured trying to base64 decode the pkcs7 input.\n", kP7Parse,
                  "pkcs7tools_getpkcs7policyoid: An error occured trying to parse the der encoded pkcs7 to a pkcs7 "
                  "structure.\n");
  if (rc != kOk) return rc;
  X509* signer = nullptr;
  // The certificate is owned by p7, so it stays valid only until p7 is freed when this function
  // returns. getpolicyoid reads it before then.
  rc = getpkcs7signercert(p7.get(), signer);
  if (rc != kOk)
    return fail(rc,
                "pkcs7tools_getpkcs7policyoid: An error occured trying to get the X509 certificate from the PKCS7 "
                "structure.\n");
  rc = getpolicyoid(signer, out);
  if (rc != kOk)
    return fail(rc,
                "pkcs7tools_getpkcs7policyoid: An error occured trying to get the policy oid from the X509 "
                "certificate.\n");
  return 0;
}

}  // namespace zmr
