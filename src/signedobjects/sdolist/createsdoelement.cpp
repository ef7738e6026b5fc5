/*
 * Wraps a data part in an SDO element that carries the fixed list version and the SDO signature
 * text, and takes ownership of the data part.
 */
#include <new>

#include "misc/status.h"
#include "signedobjects/sdolist/sdolistinternal.h"

namespace zmr {

int createsdoelement(std::optional<std::string_view> signature, std::unique_ptr<sdodatapart> datapart,
                     std::unique_ptr<sdoelement>& out) {
  // A refused signature returns before anything is built, and out keeps its old value.
  if (int rc = checkxmltext(signature, "sdotools_createsdoelement", "SDOSignature"); rc != kOk) return rc;
  try {
    auto sdo = std::make_unique<sdoelement>();
    sdo->szzmr_sdoversion = std::string(kSdoListVersion);
    sdo->szsdosignature = copytext(signature);
    sdo->sdodatapart = std::move(datapart);
    out = std::move(sdo);
    return kOk;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace zmr
