/*
 * The text to sign is the data part's XML exactly as dataparttoxml writes it.
 */
#include "signedobjects/sdolist/sdolistinternal.h"

namespace zmr {

int sdodataparttosignable(const sdodatapart& datapart, std::string& out) {
  return writelistxml(out, [&](xmlsink& sink) { return dataparttoxml(sink, datapart); });
}

}  // namespace zmr
