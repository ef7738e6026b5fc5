// Reading single DER elements (tag, definite length, content) off byte
// buffers, for the few structures the library takes apart itself rather
// than through OpenSSL's templates; derbuilder.h writes them.
#pragma once

#include <string_view>

namespace zmr {

struct DerElement {
  int tag = 0;
  int xclass = 0;  // V_ASN1_UNIVERSAL, V_ASN1_CONTEXT_SPECIFIC, ...
  bool constructed = false;
  std::string_view content;
  std::string_view whole;  // header and content
};

// Takes the first element off in. false, with in unchanged, for a
// malformed header, an indefinite length or a length beyond the buffer.
bool readderelement(std::string_view& in, DerElement& out);

}  // namespace zmr
