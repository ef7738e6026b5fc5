// The digest algorithm of a PKCS#7's first signer.
#pragma once

#include <string_view>

namespace zmr {

// The digest algorithm of a signer, as signerhashalgorithm numbers it.
enum class SignerHash { sha1 = 0, md5 = 1, sha256 = 2 };

// Digest algorithm of the first SignerInfo as signerhashalgorithm. Base64
// codes, 5001 not a PKCS#7, 12001 no SignerInfo or another algorithm.
int getpkcs7signerhashalgorithm(std::string_view pkcs7base64, SignerHash& algorithm);

}  // namespace zmr
