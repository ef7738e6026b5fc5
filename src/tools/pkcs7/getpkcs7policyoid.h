// The policy of a PKCS#7's signer certificate.
#pragma once

#include <string>
#include <string_view>

namespace zmr {

// Policy OID of the signer certificate (getpolicyoid). Base64 codes, 5001,
// and the inner codes.
int getpkcs7policyoid(std::string_view pkcs7base64, std::string& out);

}  // namespace zmr
