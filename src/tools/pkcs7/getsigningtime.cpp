/*
 * Reads the first signer's signingTime attribute as text, in one of two forms. A shared template
 * does the lookup and the absent/present decision, and each public function supplies only its
 * converter and its message lines. An absent attribute is not an error: out becomes empty and the
 * code is 0.
 */
#include "tools/pkcs7/getsigningtime.h"

#include <openssl/objects.h>

#include <cstdint>

#include "misc/status.h"
#include "store/threadstore.h"
#include "tools/certificates/certtime.h"

namespace zmr {
namespace {

// The first signer's UTCTime signingTime made into text by convert;
// nullopt when it has none. 6016 without signer information, 6015 when
// convert fails.
template <typename Convert>
int signingtimetext(PKCS7* p7, const char* nosigner, const char* unconvertible, Convert convert,
                    std::optional<std::string>& out) {
  // A null p7 and a PKCS#7 without signers both fail with kTimeNoSigners.
  STACK_OF(PKCS7_SIGNER_INFO)* sis = p7 != nullptr ? PKCS7_get_signer_info(p7) : nullptr;
  if (sis == nullptr || sk_PKCS7_SIGNER_INFO_num(sis) <= 0) return fail(kTimeNoSigners, nosigner);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sis, 0);
  ASN1_TYPE* t = si != nullptr ? PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime) : nullptr;
  // An attribute of another type, such as GeneralizedTime, is treated as absent rather than as an
  // error.
  if (t == nullptr || t->type != V_ASN1_UTCTIME || t->value.utctime == nullptr) {
    out.reset();
    return kOk;
  }
  std::string text;
  // On a conversion failure out is left unchanged, not reset.
  if (!convert(t->value.utctime, text)) return fail(kCertTimeText, unconvertible);
  out = std::move(text);
  return kOk;
}

}  // namespace

int getsigningtime(PKCS7* p7, std::optional<std::string>& out) {
  // displaytime reports success as 0, and the lambda turns that into true for the template.
  return signingtimetext(
      p7, "certtools_getsigningtime: No signers information in pkcs7.\n",
      "certtools_getsigningtime: The signingtime date could not be parsed to ascii.\n",
      [](const ASN1_UTCTIME* t, std::string& text) { return displaytime(t, text) == 0; }, out);
}

int getsigningtimelongstring(PKCS7* p7, std::optional<std::string>& out) {
  return signingtimetext(
      p7, "certtools_getsigningtimelong: No signers information in pkcs7.\n",
      "certtools_getsigningtimelong: The signingtime date could not be converted.\n",
      [](const ASN1_UTCTIME* t, std::string& text) {
        int64_t seconds = 0;
        if (!asn1timetotime(t, seconds)) return false;
        // Seconds become milliseconds by appending three zeros, so 86400 seconds gives "86400000".
        text = std::to_string(seconds) + "000";
        return true;
      },
      out);
}

}  // namespace zmr
