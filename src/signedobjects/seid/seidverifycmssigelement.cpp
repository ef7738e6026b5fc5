/*
 * Validates one CMS signature element of a SEID SDO and returns 0 only when every check passes;
 * the first failure returns its code with a message. When digestcheck is set, the signature is
 * first verified over the element's digest. Then come the signing time against the certificate's
 * validity and the encapsulated OCSP response, followed by exact-text checks of the digest method,
 * the optional policy identifier, the mime type and the profile. checkocsp reuses any PKCS7 that
 * verification already parsed.
 */
#include <string>
#include <vector>

#include "misc/status.h"
#include "misc/stringoperations.h"
#include "services/verifying/verifyingops.h"
#include "signedobjects/seid/sdointernal.h"
#include "store/threadstore.h"
#include "tools/certificates/certchecks.h"
#include "tools/codecs/base64.h"
#include "tools/pkcs7/issigningtimeincertvalidity.h"
#include "tools/pkcs7/pkcs7signatureverify.h"

namespace zmr {
namespace {

constexpr std::string_view kOcspPrefix = "seidsdovalidate_validateocsp: ";

// A null pointer and an empty optional both give an empty view, so a missing field reaches the
// comparisons below as "" and fails each list of accepted values.
std::string_view textof(const sdotext* t) { return t != nullptr && *t ? std::string_view(**t) : std::string_view(); }

int checkocsp(const Session& s, const cmssignatureelement& e, PKCS7* parsed) {
  const sdotext* value = ocspvalueof(e);
  // An absent or empty OCSP text fails here with kSdoNoOcsp, before any decoding is tried.
  if (value == nullptr || !*value)
    return fail(kSdoNoOcsp,
                "seidsdovalidate_validateocsp: The signature element in the sdo does not contain an ocsp response.\n");
  std::vector<unsigned char> der;
  if (int rc = decodebase64(**value, der); rc != kOk)
    return fail(rc,
                "seidsdovalidate_validateocsp: Unable to base64 decode ocsp value in one of the dataparts "
                "signatureelements.\n");
  // The decoder refuses text that decodes to nothing; kept as a guard.
  if (der.empty())
    return fail(kSdoOcspEmpty,
                "seidsdovalidate_validateocsp: The signature element in the sdo does not contain an ocsp response "
                "length.\n");
  // parsed is null when the digest check was skipped, and validateocspvalue then decodes
  // cmssignature itself.
  return validateocspvalue(s, der.data(), der.size(), textof(&e.cmssignature), kOcspPrefix, parsed);
}

}  // namespace

int seidverifycmssigelement(const Session& s, const cmssignatureelement& e, int digestcheck) {
  std::string_view signature = textof(&e.cmssignature);
  std::string_view method = e.hasheddata ? textof(&e.hasheddata->digestmethod) : std::string_view();
  // The signature is decoded once, by the first check that reads it.
  Pkcs7Ptr p7;
  // With digestcheck at 0, no verification runs and p7 stays empty for the checks below.
  if (digestcheck != 0) {
    std::vector<unsigned char> digest;
    // Without HashedData an empty text is decoded, and the decoder's code is returned with no
    // message of this function's own.
    if (int rc = decodebase64(e.hasheddata ? textof(&e.hasheddata->digestvalue) : "", digest); rc != kOk) return rc;
    const int usages[] = {kUsageSigning};
    // The chain check is told to skip certificate dates; the signing time is then compared with
    // the certificate's notbefore and notafter on the next step.
    if (int rc =
            verifydata(s, signature, digest.data(), digest.size(), DataIs::digest, usages, 1, ChainCheck::noDates, &p7);
        rc != kOk)
      return fail(rc,
                  "seidsdovalidate_verifycmssignatureelement: An error occured trying to verify the end users "
                  "signature in the signature element.\n");
  }
  if (int rc = issigningtimeincertvalidity(signature, p7); rc != kOk)
    return fail(rc,
                "seidsdovalidate_seidverifycmssigelement: An error occured trying to verify that the signingtime is "
                "between certificate notbefore and notafter.\n");
  if (int rc = checkocsp(s, e, p7.get()); rc != kOk)
    return fail(rc,
                "seidsdovalidate_verifycmssignatureelement: An error occured trying to validate the ocsp response in "
                "the signature element.\n");
  // The digest method is compared exactly, so an element without HashedData fails here with
  // kSdoDigestMethod even when digestcheck is 0.
  if (method != "SHA-1" && method != "SHA-256")
    return fail(kSdoDigestMethod,
                "seidsdovalidate_verifycmssignatureelement: The digestmethod in one of the dataparts "
                "signatureelements is not among supported algorithms.\n");
  // The policy is checked only when the element carries one; an element without a policy
  // identifier passes this step.
  if (e.signaturepolicyidentifier) {
    std::string_view policy = textof(identifierof(e));
    // The bare dotted form must match exactly; the urn:oid form goes through iequals.
    if (policy != "2.999.10.1.16.4.1" && !iequals(policy, "urn:oid:2.999.10.1.16.4.1"))
      return fail(kSdoDigestMethod,
                  "seidsdovalidate_verifysignatureelement: The signaturepolicy in one of the dataparts "
                  "signatureelements are not correct.\n");
  }
  std::string_view mimetype = textof(mimetypeof(e));
  // Only these three mime types are accepted, each compared as exact text.
  if (mimetype != "text/plain" && mimetype != "application/pdf" && mimetype != "text/ZMRXML")
    return fail(kSdoMimeType,
                "seidsdovalidate_verifysignatureelement: The mimetype in one of the dataparts signatureelements is "
                "not among supoported types.\n");
  if (textof(&e.sdoprofile) != "SEID-SDO-Basic-V")
    return fail(kSdoProfile,
                "seidsdovalidate_verifysignatureelement: The signatureprofile in one of the dataparts "
                "signatureelements is not among supported policies.\n");
  return 0;
}

}  // namespace zmr
