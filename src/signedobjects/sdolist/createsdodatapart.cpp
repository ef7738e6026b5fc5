/*
 * Builds one SDO data part that owns its signature list, with the fixed list policy, a copy of the
 * digest bytes and the data type text.
 */
#include <new>

#include "misc/status.h"
#include "signedobjects/sdolist/sdolistinternal.h"

namespace zmr {

int createsdodatapart(std::optional<std::string_view> digest, std::optional<std::string_view> datatype,
                      std::unique_ptr<sigelement> siglist, std::unique_ptr<sdodatapart>& out) {
  // Only the data type is checked as XML text; the digest is binary and is base64-encoded when
  // written.
  if (int rc = checkxmltext(datatype, "sdotools_createsdodatapart", "DataType"); rc != kOk) return rc;
  try {
    auto datapart = std::make_unique<sdodatapart>();
    datapart->szpolicy = std::string(kSdoListPolicy);
    datapart->szhasheddata = copybytes(digest);
    datapart->szdatatype = copytext(datatype);
    datapart->siglist = std::move(siglist);
    out = std::move(datapart);
    return kOk;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace zmr
