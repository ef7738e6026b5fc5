// The channel-binding signed attribute of a PKCS#7's SignerInfos.
#pragma once

#include <openssl/pkcs7.h>

#include <string_view>

namespace zmr {

// 0 when a SignerInfo carries the signed attribute nid as an OCTET STRING
// holding exactly "ZMR Channel". Base64 codes, 12009 not a PKCS#7, 12010 not
// signedData, 12011 no SignerInfo, 12012 no SignerInfo has the attribute,
// 12013 not an OCTET STRING, 12014 another value.
int check_signed_attribute(std::string_view pkcs7base64, int nid);
// The same over a parsed PKCS#7 (12010 and on).
int check_signed_attribute(PKCS7* p7, int nid);

}  // namespace zmr
