/*
 * Reports which digest algorithm the first signer of a base64 PKCS#7 used, mapped to the
 * SignerHash values. Only the first SignerInfo is read; any further signers are ignored.
 */
#include "tools/pkcs7/getpkcs7signerhashalgorithm.h"
#include "misc/status.h"
#include "store/threadstore.h"
#include "tools/pkcs7/parsepkcs7.h"
#include "tools/pkcs7/pkcs7digest.h"

namespace zmr {

int getpkcs7signerhashalgorithm(std::string_view pkcs7base64, SignerHash& algorithm) {
  Pkcs7Ptr p7;
  int rc = decodepkcs7(
      pkcs7base64, p7,
      "pkcs7tools_getpkcs7signerhashalgorithm: An error occured trying to base64 decode the pkcs7 input.\n", kP7Parse,
      "pkcs7tools_getpkcs7signerhashalgorithm: An error occured trying to parse the der encoded pkcs7 to an pkcs7 "
      "structure.\n");
  if (rc != kOk) return rc;
  // For a PKCS#7 that is not signedData this may be null, and a null stack counts as having no
  // signers, so that case fails here with kP7NoSignerInfos.
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  if (sk_PKCS7_SIGNER_INFO_num(infos) <= 0)
    return fail(kP7NoSignerInfos,
                "pkcs7tools_getpkcs7signerhashalgorithm: Did not find any signer_informations in pkcs7.\n");
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  if (si == nullptr)
    return fail(kP7NoSignerInfos,
                "pkcs7tools_getpkcs7signerhashalgorithm: Did not find any signer_information in pkcs7.\n");
  // Only SHA-1, MD5 and SHA-256 are mapped. Any other digest, such as SHA-384, returns the same
  // code as a missing signer.
  switch (signerdigestnid(si)) {
    case NID_sha1:
      algorithm = SignerHash::sha1;
      return 0;
    case NID_md5:
      algorithm = SignerHash::md5;
      return 0;
    case NID_sha256:
      algorithm = SignerHash::sha256;
      return 0;
    // On this path algorithm is left unchanged.
    default:
      return fail(kP7NoSignerInfos,
                  "pkcs7tools_getpkcs7signerhashalgorithm: The message digest algorithm is not supported.\n");
  }
}

}  // namespace zmr
