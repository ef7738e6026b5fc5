/*
 * Builds the DER DigestInfo that a PKCS#1 v1.5 signature covers. It digests the data with a hash
 * chosen by key size, wraps the digest with the algorithm's OID and a NULL parameter, and encodes
 * the result. The caller's vector is replaced only on success.
 */
#include "tools/pkcs7/createhashforpkcs1.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "misc/ossl.h"
#include "misc/status.h"
#include "store/threadstore.h"
#include "tools/pkcs7/pkcs7digest.h"

namespace zmr {

int createhashforpkcs1(const unsigned char* data, size_t length, std::vector<unsigned char>& out, int64_t keybits) {
  // Only exactly 1024 bits selects SHA-1. Any other value, including 512 or 0, selects SHA-256.
  const EVP_MD* md = keybits == 1024 ? EVP_sha1() : EVP_sha256();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestlength = 0;
  // Each of the three digest failures keeps its own code and line. Any other failure code is
  // reported as kOutOfMemory.
  switch (pkcs7digest(md, data, length, digest, digestlength)) {
    case kOk:
      break;
    case kDigestInit:
      return fail(kDigestInit, "pkcs7tools_createsha1rsaforpkcs1: An error occured calling EVP_DigestInit\n");
    case kDigestUpdate:
      return fail(kDigestUpdate, "pkcs7tools_createsha1rsaforpkcs1: An error occured calling EVP_DigestUpdate\n");
    case kDigestFinal:
      return fail(kDigestFinal, "pkcs7tools_createsha1rsaforpkcs1: An error occured calling EVP_DigestFinal\n");
    default:
      return kOutOfMemory;
  }

  // DigestInfo ::= SEQUENCE { AlgorithmIdentifier (OID, NULL), OCTET STRING }
  X509SigPtr info(X509_SIG_new());
  if (!info) return kOutOfMemory;
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* value = nullptr;
  X509_SIG_getm(info.get(), &algorithm, &value);
  // The algorithm parameter is an explicit ASN.1 NULL, as the DigestInfo form needs.
  if (X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) != 1 ||
      ASN1_OCTET_STRING_set(value, digest, static_cast<int>(digestlength)) != 1)
    return kOutOfMemory;
  // Two passes: the first call only measures the size, and the second writes into a buffer of
  // exactly that size. For SHA-256, n is the 32-byte digest plus 19 bytes of encoding, which gives
  // 51.
  int n = i2d_X509_SIG(info.get(), nullptr);
  if (n <= 0) return kOutOfMemory;
  std::vector<unsigned char> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  if (i2d_X509_SIG(info.get(), &p) != n) return kOutOfMemory;
  out = std::move(der);
  return kOk;
}

}  // namespace zmr
