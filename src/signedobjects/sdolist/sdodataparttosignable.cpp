#include "signedobjects/sdolist/sdolistinternal.h"

namespace zmr {

int sdodataparttosignable(const Session& s, const sdodatapart& datapart, std::string& out) {
  return writelistxml(out, [&](xmlsink& sink) { return dataparttoxml(s, sink, datapart); });
}

}  // namespace zmr
