// The digest of a SignerInfo: its algorithm and the digest of bytes.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <cstddef>

namespace zmr {

// Object number of the SignerInfo's digest algorithm (NID_undef when none).
int signerdigestnid(PKCS7_SIGNER_INFO* si);

// Digest of the bytes: 0, or the step that failed: 12006 init, 12007
// update, 12008 final; 33001 without a context. out holds EVP_MAX_MD_SIZE.
int pkcs7digest(const EVP_MD* md, const unsigned char* data, size_t length, unsigned char* out,
                unsigned int& outlength);

}  // namespace zmr
