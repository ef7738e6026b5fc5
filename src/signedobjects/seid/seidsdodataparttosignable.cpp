/*
 * Builds the data-part text a seal signs, either measured through a counting sink or written into
 * a string by the same writer.
 */
#include "signedobjects/seid/sdointernal.h"

namespace zmr {

size_t get_signable_datapart_len(const seidsdodatapart& datapart, int32_t flavour) {
  xmlsink count;
  seiddataparttoxml(count, datapart, flavour);
  return count.length;
}

int seidsdodataparttosignable(const seidsdodatapart& datapart, std::string& out, int32_t flavour) {
  return writexml(out, [&](xmlsink& s) { seiddataparttoxml(s, datapart, flavour); });
}

}  // namespace zmr
