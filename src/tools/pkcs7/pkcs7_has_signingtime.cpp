/*
 * Reports whether the first signer of a base64 PKCS#7 carries a UTCTime signingTime. Every failure
 * simply yields 0, with no error line.
 */
#include "tools/pkcs7/pkcs7_has_signingtime.h"
#include "tools/codecs/base64.h"
#include "tools/pkcs7/parsepkcs7.h"

namespace zmr {

int pkcs7_has_signingtime(std::string_view pkcs7base64) {
  std::vector<unsigned char> der;
  Pkcs7Ptr p7;
  // Undecodable or unparsable input counts as having no signing time.
  if (!base64_decode(pkcs7base64, der) || !parsepkcs7(der.data(), der.size(), p7)) return 0;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  if (sk_PKCS7_SIGNER_INFO_num(infos) <= 0) return 0;
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  if (si == nullptr) return 0;
  const ASN1_TYPE* t = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
  // A GeneralizedTime signingTime returns 0 as well.
  return t != nullptr && t->type == V_ASN1_UTCTIME && t->value.utctime != nullptr ? 1 : 0;
}

}  // namespace zmr
