// Pieces shared by the SDO-list operations.
#pragma once

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signedobjects/sdolist/sdolist.h"
#include "signedobjects/seid/sdointernal.h"
#include "tools/codecs/base64.h"

namespace zmr {

inline sdotext copytext(std::optional<std::string_view> text) {
  return text ? sdotext(std::string(*text)) : std::nullopt;
}
inline sdobytes copybytes(std::optional<std::string_view> bytes) {
  if (!bytes) return std::nullopt;
  return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

// The base64 of the bytes into the sink, encoded in place.
inline void base64piece(xmlsink& s, const std::vector<unsigned char>& bytes) {
  if (char* to = s.take(base64_encodedlength(bytes.size()))) base64_encodeto(bytes.data(), bytes.size(), to);
}

// The SDODataPart element into the sink: 0, the encoder's code for the
// digest, or 18001 when the element outgrows the signable limit. Lines end
// in "\n".
int dataparttoxml(xmlsink& sink, const sdodatapart& datapart);

inline constexpr std::string_view kSdoListTooLarge =
    "sdotools_zmrsdotoxml: The SDO xml is too large to fit in internal buffers.\n";

// Runs write (a callable taking an xmlsink& and giving a code) once to
// count and once into a text of that length, moved to out: 0, write's
// code, 33001, 33002 with a line for a text XML cannot carry, or 18001
// should the second run not fill the text exactly.
template <typename Write>
int writelistxml(std::string& out, Write&& write) {
  try {
    xmlsink count;
    if (int rc = write(count); rc != 0) return rc;
    if (!count.refused.empty()) {
      setlasterror(refusedtextline("sdotools_zmrsdotoxml", count.refused));
      return kBadArgument;
    }
    std::string text(count.length, '\0');
    xmlsink sink{text.data(), text.data() + text.size()};
    sink.check = false;
    if (int rc = write(sink); rc != 0) return rc;
    if (sink.overflow || sink.at != sink.end) {
      setlasterror(kSdoListTooLarge);
      return kSdoTooLarge;
    }
    out = std::move(text);
    return 0;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace zmr
