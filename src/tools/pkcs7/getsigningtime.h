// The signing time a PKCS#7's first signer states.
//
// The PKCS#7 belongs to the caller and is not changed. Failures append one
// line to the recent error, under the prefixes these readers have always
// written ("certtools_getsigningtime: ", "certtools_getsigningtimelong: ").
#pragma once

#include <openssl/pkcs7.h>

#include <optional>
#include <string>

namespace zmr {

// The first signer's UTCTime signingTime in display form / as epoch
// milliseconds ("<seconds>000"); nullopt with code 0 when it has none (a
// GeneralizedTime one counts as none). 6016 no signer, 6015 not convertible.
int getsigningtime(PKCS7* p7, std::optional<std::string>& out);
int getsigningtimelongstring(PKCS7* p7, std::optional<std::string>& out);

}  // namespace zmr
