// A PKCS#7 ContentInfo from DER or from its base64 text.
#pragma once

#include <cstddef>
#include <string_view>

#include "misc/ossl.h"

namespace zmr {

// A DER PKCS#7 ContentInfo that fills the whole buffer exactly.
bool parsepkcs7(const unsigned char* der, size_t length, Pkcs7Ptr& out);

// Base64 text to a parsed PKCS#7. A decoding failure returns the decoder's
// code after decodeline; a parse failure returns parsecode after parseline.
int decodepkcs7(std::string_view pkcs7base64, Pkcs7Ptr& out, std::string_view decodeline, int parsecode,
                std::string_view parseline);

}  // namespace zmr
