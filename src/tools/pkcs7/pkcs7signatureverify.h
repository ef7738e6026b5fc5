// The cryptographic check of one SignerInfo of a PKCS#7 SignedData.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>

namespace zmr {

// What the data given to a signature check is: the signed bytes, or their
// digest.
enum class DataIs { content = 0, digest = 1 };

// 0 when the SignerInfo verifies with the signer certificate over the data
// (or, with DataIs::digest, over data that has this digest):
// messageDigest, the OtherSigningCertificate hash of the signer certificate
// when present, and the RSA PKCS#1 v1.5 signature with its DigestInfo.
// 5007 unsupported digest or bad signature, 12002 no messageDigest, 12003
// messageDigest mismatch, 12004 no public key, 12005 a given digest longer
// than 64 bytes against signed attributes (without them it cannot verify:
// 5007), 12006-12008 digest failures, 12016 signing-certificate hash not
// SHA-256, 12017 certificate not encodable, 12018 signing-certificate hash
// mismatch, 12019 signing-certificate attribute unreadable, 33001; 33002
// without SignerInfo or certificate, or null data of non-zero length.
int pkcs7signatureverify(PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* signer, const unsigned char* data, size_t length,
                         DataIs dataisdigest);

}  // namespace zmr
