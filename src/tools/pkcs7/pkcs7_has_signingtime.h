// Whether a PKCS#7's first signer states a signing time.
#pragma once

#include <string_view>

namespace zmr {

// 1 when the first SignerInfo has a UTCTime signingTime, else 0 (also for
// input that cannot be read). Writes no recent error.
int pkcs7_has_signingtime(std::string_view pkcs7base64);

}  // namespace zmr
