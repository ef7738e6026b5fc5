/*
 * Builds one signature-list entry from the signature text, the raw OCSP response bytes and the
 * date-time text.
 */
#include <new>

#include "misc/status.h"
#include "signedobjects/sdolist/sdolistinternal.h"

namespace zmr {

int createsdosignatureelement(std::optional<std::string_view> signature, std::optional<std::string_view> ocsp,
                              std::optional<std::string_view> datetime, std::unique_ptr<sigelement>& out) {
  if (int rc = checkxmltext(signature, "sdotools_createsdosignatureelement", "SignatureDataAndDateTime"); rc != kOk)
    return rc;
  // The OCSP response is not checked: it is kept as bytes and base64-encoded when the list is
  // written. Both text checks run before allocation, so a refusal builds nothing.
  if (int rc = checkxmltext(datetime, "sdotools_createsdosignatureelement", "DateTime"); rc != kOk) return rc;
  try {
    auto element = std::make_unique<sigelement>();
    element->signature = copytext(signature);
    element->szocspresponse = copybytes(ocsp);
    element->szdatetime = copytext(datetime);
    out = std::move(element);
    return kOk;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace zmr
