/*
 * Adds signatures to an existing SDO. The document to hash is the given data, or else the one the
 * SDO keeps. Each list entry becomes an element over that document's digests, using the first
 * element's mime type. The new elements are chained aside and appended only when all are built.
 * The seal is then dropped and the SDO is validated as unsealed.
 */
#include "misc/status.h"
#include "services/entry.h"
#include "services/items/itemsops.h"
#include "signedobjects/seid/sdointernal.h"
#include "signedobjects/seid/sdooperations.h"

namespace zmr {

int sdoaddsignature(const Session& s, seidsdocell* handle, const ::signatures* list,
                    std::optional<std::string_view> data) {
  if (int rc = enterservice(s); rc != kOk) return rc;
  if (int rc = seidsdonullandconstraintchecker(handle); rc != kOk)
    return fail(rc, "sdoaddsignature_sdoaddsignature: The SDO does not contain all mandatory parameters.\n");
  seidsdo& sdo = *handle->first;

  std::string_view document;
  if (std::optional<std::string_view> given = givendocument(data)) {
    document = *given;
  } else if (const std::string* kept = keptdocument(sdo)) {
    document = *kept;
  } else {
    return fail(kSdoNoContent,
                "sdoaddsignature_sdoaddsignature: The contract must be present in the SDO or as input parameter "
                "data.\n");
  }
  std::string sha1, sha256;
  bool secondfailed = false;
  // When hashdatapair reports that the second hash failed, the line reused is createsdo's hashing
  // line.
  if (int rc = hashdatapair(s, sha1, sha256, document, &secondfailed); rc != kOk)
    return fail(rc, secondfailed
                        ? "createsdo_createsdo: An error occured trying to hash the input data.\n"
                        : "sdoaddsignature_sdoaddsignature: An error occured trying to create a message digest "
                          "of the sdo's data.\n");

  // The new nodes are chained aside: the SDO changes only once all are made.
  const std::string& mimetype = **mimetypeof(*sdo.datapart->first->element);
  std::unique_ptr<signatureelement> chain;
  signatureelement* chainend = nullptr;
  for (const ::signatures* entry = list; entry != nullptr; entry = entry->next) {
    static constexpr const char* kStripLine =
        "createsdo_createsdo: An error occured trying to strip the pkcs7 for carriage returns and linefeeds.\n";
    std::string pkcs7, ocsp;
    // A null PKCS#7 or OCSP text is taken as empty, and a strip failure on either uses the same
    // line.
    if (int rc = removecrlf(s, entry->pkcs7 ? entry->pkcs7 : "", pkcs7); rc != kOk) return fail(rc, kStripLine);
    if (int rc = removecrlf(s, entry->ocsp ? entry->ocsp : "", ocsp); rc != kOk) return fail(rc, kStripLine);
    std::unique_ptr<signatureelement> node;
    if (int rc = createseidsdosignatureelement(pkcs7, ocsp, sha1, sha256, mimetype, node); rc != kOk)
      return fail(rc,
                  "sdoaddsignature_sdoaddsignature: An error occured trying to create the servers sdo signature "
                  "element.\n");
    signatureelement* added = node.get();
    (chainend ? chainend->next : chain) = std::move(node);
    chainend = added;
  }

  // Walks to the tail of the existing elements. An empty list appends a null chain, so only the
  // seal removal changes the SDO.
  signatureelement* last = sdo.datapart->first.get();
  while (last->next) last = last->next.get();
  last->next = std::move(chain);
  // The old seal signed the data part before these elements were added, so it is dropped.
  sdo.seal.reset();

  // A failed validation leaves the appended elements in place and the seal removed.
  if (int rc = seidsdovalidate(s, handle, 0, data, 0, 1, 1); rc != kOk)
    return fail(rc, "sdoaddsignature_sdoaddsignature: An error occured trying to validate the sdo.\n");
  return 0;
}

}  // namespace zmr
