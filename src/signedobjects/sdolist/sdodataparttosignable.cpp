#include "signedobjects/sdolist/sdolistinternal.h"

namespace zmr {

int sdodataparttosignable(int session, const sdodatapart& datapart, std::string& out) {
  return writelistxml(session, out, [&](xmlsink& s) { return dataparttoxml(session, s, datapart); });
}

}  // namespace zmr
