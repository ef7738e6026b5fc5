// The signer's and its issuer's certificates among a PKCS#7's certificates.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace zmr {

// The first SignerInfo's certificate among the PKCS#7's certificates
// (matched by issuer and serial), owned by the PKCS#7. 12001.
int getpkcs7signercert(PKCS7* p7, X509*& out);
// The first PKCS#7 certificate whose subject is the signer certificate's
// issuer, owned by the PKCS#7. 12001.
int getpkcs7issuercert(PKCS7* p7, X509*& out);

}  // namespace zmr
