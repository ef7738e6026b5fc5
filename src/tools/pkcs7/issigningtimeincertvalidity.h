// Whether a PKCS#7 was signed while its signer certificates were valid.
#pragma once

#include <string_view>

#include "misc/ossl.h"

namespace zmr {

// 0 when the first signer's signing time lies within the validity of every
// signer certificate, or when there is no UTCTime signing time. base64
// codes, 6020 not a PKCS#7 (or a signing time that cannot be converted),
// 6016 no signer information, 6021 no signer certificate, 6022 at or after
// notAfter, 6023 before notBefore (also when a comparison cannot be made).
// Each failure appends a line to the recent error.
int issigningtimeincertvalidity(std::string_view pkcs7base64);
// The same over the text's PKCS#7 when p7 holds it (decoded by the caller,
// whose own decode failures came first); otherwise the text is decoded
// into p7, for the checks that follow.
int issigningtimeincertvalidity(std::string_view pkcs7base64, Pkcs7Ptr& p7);

}  // namespace zmr
