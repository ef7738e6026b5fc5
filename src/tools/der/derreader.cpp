/*
 * Reads one element's header with OpenSSL's ASN1_get_object, then slices its content and whole
 * encoding from the front of the view and advances the view only on success.
 */
#include "tools/der/derreader.h"

#include <openssl/asn1.h>

#include <climits>

namespace zmr {

bool readderelement(std::string_view& in, DerElement& out) {
  // ASN1_get_object takes the length as a long, so larger buffers are refused rather than
  // truncated.
  if (in.size() > static_cast<size_t>(LONG_MAX)) return false;
  const auto* start = reinterpret_cast<const unsigned char*>(in.data());
  const unsigned char* p = start;
  long length = 0;
  int tag = 0, xclass = 0;
  int ret = ASN1_get_object(&p, &length, &tag, &xclass, static_cast<long>(in.size()));
  // 0x80: malformed or longer than the buffer; bit 0: indefinite length.
  if ((ret & 0x80) != 0 || (ret & 0x01) != 0) return false;
  size_t header = static_cast<size_t>(p - start);
  out.tag = tag;
  out.xclass = xclass;
  out.constructed = (ret & V_ASN1_CONSTRUCTED) != 0;
  out.content = in.substr(header, static_cast<size_t>(length));
  out.whole = in.substr(0, header + static_cast<size_t>(length));
  in.remove_prefix(out.whole.size());
  return true;
}

}  // namespace zmr
