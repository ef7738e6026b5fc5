/*
 * Validates one SDO, stopping at the first failure. The checks run in this order: mode and
 * completeness, version, each data-part element's own checks, the mode-1 agreement between given
 * data and kept document, then each element's digest against the document (given data, else the
 * kept one). After those come the signature count, the seal rule, the seal's signature, and in
 * classic mode the kept document against the first two elements. The helpers share textof, which
 * reads an absent text as empty, and hash, which gives every digest failure the same line.
 */
#include <string>

#include "misc/status.h"
#include "services/entry.h"
#include "services/items/itemsops.h"
#include "services/verifying/verifyingops.h"
#include "signedobjects/seid/sdointernal.h"
#include "store/threadstore.h"
#include "tools/certificates/certchecks.h"
#include "tools/pkcs7/pkcs7signatureverify.h"

namespace zmr {
namespace {

std::string_view textof(const sdotext& t) { return t ? std::string_view(*t) : std::string_view(); }

constexpr std::string_view kHashLine =
    "sdovalidate_comparehashagainstdata: An error occured trying to create a message digest of the sdo's data.\n";
constexpr std::string_view kSealClose =
    "seidsdovalidate_seidsdovalidate: An error occured verifying the SDOSeal signature and elements.\n";
constexpr std::string_view kDocumentClose =
    "seidsdovalidate_seidsdovalidate: An error occured verifying that the hash of the signedobject is equal to the "
    "signatureelements hashes.\n";

int hash(const Session& s, std::string& out, std::string_view algorithm, std::string_view document) {
  if (int rc = hashdata(s, out, algorithm, document); rc != kOk) return fail(rc, kHashLine);
  return 0;
}

int verifyseal(const Session& s, const seidsdo& sdo) {
  const cmssignatureelement& seal = *sdo.seal->sdosignature->element;
  std::string signable;
  if (int rc = seidsdodataparttosignable(*sdo.datapart, signable, sdo.flavour); rc != kOk)
    return fail(rc,
                "sdovalidate_verifysealcmssigelement: An error occured trying to create a signable representation "
                "of the sdo datapart.\n");
  const int usages[] = {kUsageSigning};
  // The seal's PKCS#7 is checked over the signable text itself, rebuilt in the SDO's own flavour,
  // for signing usage with a chain checked without dates.
  if (int rc = verifydata(s, textof(seal.cmssignature), reinterpret_cast<const unsigned char*>(signable.data()),
                          signable.size(), DataIs::content, usages, 1, ChainCheck::noDates);
      rc != kOk)
    return fail(rc,
                "seidsdovalidate_verifysealcmssigelement: An error occured trying to verify the sdoseal signature.\n");
  // The seal's own HashedData names no document: it is compared with nothing.
  if (int rc = seidverifycmssigelement(s, seal, 0); rc != kOk)
    return fail(rc, "seidsdovalidate_verifysealcmssigelement: An error occured trying to verify items in sdoseal .\n");
  return 0;
}

// The document kept in a classic SDO against its first two elements, each
// by the digest method it names itself (two signers may well use different
// ones). An SDO of fewer than two elements cannot be such an SDO.
int comparekeptdocument(const Session& s, const seidsdo& sdo) {
  // Null when no document is kept, which fails before any digest is made.
  const std::string* document = keptdocument(sdo);
  if (document == nullptr)
    return fail(kSdoNoSignedObject,
                "sdovalidate_comparehashagainstdata: The signedobject is not present while requesting validation of "
                "the document.\n");
  const signatureelement* first = sdo.datapart->first.get();
  // With a single element the second entry is null and counts as a mismatch, giving kSdoDataHash.
  const signatureelement* pair[] = {first, first->next.get()};
  std::string sha1, sha256;
  for (const signatureelement* node : pair) {
    bool matches = false;
    if (node != nullptr) {
      const hasheddata& hashed = *node->element->hasheddata;
      const bool sha1method = textof(hashed.digestmethod) == "SHA-1";
      std::string& digest = sha1method ? sha1 : sha256;
      // Each digest is made at most once: two SHA-256 elements hash the document once; any method
      // other than "SHA-1" is taken as SHA-256.
      if (digest.empty()) {
        if (int rc = hash(s, digest, sha1method ? "sha1" : "sha256", *document); rc != kOk) return rc;
      }
      matches = textof(hashed.digestvalue) == digest;
    }
    if (!matches)
      return fail(kSdoDataHash,
                  "seidsdovalidate_seidcomparehashagainstdata: The hash of the document does not match the hash "
                  "stored in one of the dataparts signatureelements.\n");
  }
  return 0;
}

}  // namespace

int seidsdovalidate(const Session& s, const seidsdocell* handle, int32_t documentcheck,
                    std::optional<std::string_view> data, int32_t count, int32_t sealrule, int32_t mode) {
  if (int rc = enterservice(s); rc != kOk) return rc;
  // Checked before completeness; an out-of-range mode returns without a line, as does a wrong
  // version below.
  if (mode < 0 || mode > 2) return kBadArgument;
  if (int rc = seidsdonullandconstraintchecker(handle); rc != kOk)
    return fail(rc, "seidsdotoxml_seidsdotoxml: The SDO does not contain all mandatory parameters.\n");
  const seidsdo& sdo = *handle->first;
  if (textof(sdo.version) != "1.0") return kSdoVersion;

  for (const signatureelement* node = sdo.datapart->first.get(); node != nullptr; node = node->next.get()) {
    // Digest check on: each signature is verified over its stored digest, before any document is
    // looked at.
    if (int rc = seidverifycmssigelement(s, *node->element, 1); rc != kOk)
      return fail(rc,
                  "seidsdovalidate_seidsdovalidate: Verification of one of the signatureelements in the sdodatapart "
                  "failed.\n");
  }

  const std::string* kept = keptdocument(sdo);
  data = givendocument(data);
  std::optional<std::string_view> document = data;
  // Given data wins; the kept document is hashed only when none is given.
  if (!document && kept != nullptr) document = *kept;
  std::string sha1, sha256;
  // Both digests are made, since each element names its own method.
  if (document) {
    if (int rc = hash(s, sha1, "sha1", *document); rc != kOk) return rc;
    if (int rc = hash(s, sha256, "sha256", *document); rc != kOk) return rc;
  }

  // Mode 1 example: data and a kept document whose SHA-256 digests differ give kSdoDocHash;
  // neither present gives kSdoNoContract.
  if (mode == 1) {
    if (data && kept != nullptr) {
      std::string keptsha256;
      if (int rc = hash(s, keptsha256, "sha256", *kept); rc != kOk) return rc;
      if (keptsha256 != sha256)
        return fail(kSdoDocHash,
                    "seidsdovalidate_seidsdovalidate: The hash of the document does not match the hash of the data in "
                    "the SDO.\n");
    } else if (!data && kept == nullptr) {
      return fail(kSdoNoContract,
                  "seidsdovalidate_seidsdovalidate: The contract must be present in the SDO or as input parameter "
                  "data.\n");
    }
  }

  int32_t elements = 0;
  for (const signatureelement* node = sdo.datapart->first.get(); node != nullptr; node = node->next.get()) {
    ++elements;
    // Without any document, elements are only counted, so modes 0 and 2 pass here with no digest
    // compared.
    if (!document) continue;
    const hasheddata& hashed = *node->element->hasheddata;
    const std::string& expected = textof(hashed.digestmethod) == "SHA-1" ? sha1 : sha256;
    if (textof(hashed.digestvalue) != expected)
      return fail(kSdoDocHash,
                  "seidsdovalidate_seidsdovalidate: The hash of the document does not match the hash in the "
                  "signatureelement.\n");
  }

  // Example: count 2 with three elements passes in mode 2 but fails in mode 1; count 0 and mode 0
  // skip this.
  if (count > 0 && ((mode == 1 && elements != count) || (mode == 2 && elements < count)))
    return fail(kSdoSigCount,
                "seidsdovalidate_seidsdovalidate: The SDO does not contain the required number of signatures.\n");

  bool sealed = sdo.seal != nullptr;
  // Mode 0 always requires a seal; modes 1 and 2 require one under seal rule 0, forbid one under
  // rule 1, and accept either under any other rule.
  bool required = mode == 0 || sealrule == 0;
  bool forbidden = mode != 0 && sealrule == 1;
  if (!sealed && required)
    return fail(kSdoNotSealed,
                "seidsdovalidate_seidsdovalidate: The SDO is not sealed. Sealing of this SDO is required.\n");
  if (sealed && forbidden)
    return fail(kSdoSealed,
                "seidsdovalidate_seidsdovalidate: The SDO is sealed. It is required that this SDO is not sealed.\n");
  if (sealed) {
    if (int rc = verifyseal(s, sdo); rc != kOk) return fail(rc, kSealClose);
  }

  // Only classic mode compares the kept document, and only when asked; a missing kept document
  // then gives kSdoNoSignedObject.
  if (mode == 0 && documentcheck != 0) {
    if (int rc = comparekeptdocument(s, sdo); rc != kOk) return fail(rc, kDocumentClose);
  }
  return 0;
}

}  // namespace zmr
