// The detached PKCS#7 SignedData of signdata written as DER with the
// builder of tools/der/derbuilder.h, in the bytes OpenSSL's PKCS7 encoder
// gives for the same values. Every writer returns false only when memory
// fails or a piece is not the DER it should be.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <span>
#include <vector>

namespace zmr {

// signingTime's UTCTime text, YYMMDDHHMMSSZ; false for a moment outside
// 1950..2049, which UTCTime cannot hold.
bool utctime(std::time_t now, std::array<unsigned char, 13>& out);

// SEQUENCE { SEQUENCE { SEQUENCE { OID sha256, OCTET STRING hash } } }
// around the SHA-256 hash of the signer's certificate: the layout the
// library's own signature check reads.
bool signingcertvalue(std::span<const unsigned char> certhash, std::vector<unsigned char>& out);

// The values of the signed attributes.
struct SignedAttributeValues {
  std::span<const unsigned char> digest;       // messageDigest: the data's digest
  std::span<const unsigned char> signingcert;  // the signing-certificate value, whole DER
  bool v2 = false;                             // as signingCertificateV2, else as the other signing certificate
  bool nonce = false;                          // the channel attribute
  const std::array<unsigned char, 13>* signingtime = nullptr;  // none: no signingTime
};

// The attributes as a DER SET OF (tag 0x31) in DER's order: the bytes the
// signature covers.
bool signedattributes(const SignedAttributeValues& values, std::vector<unsigned char>& out);

// Everything the ContentInfo holds, each piece as its DER.
struct SignedDataParts {
  std::span<const unsigned char> digestoid;     // the digest's OBJECT IDENTIFIER, its content alone
  std::span<const unsigned char> issuer;        // Name: the signer's issuer
  std::span<const unsigned char> serial;        // INTEGER: the signer's serial number
  std::span<const unsigned char> certificates;  // the certificates one after another, the signer first
  std::span<const unsigned char> attributes;    // signedattributes' result
  std::span<const unsigned char> signature;
};

// ContentInfo of signedData: version 1, the digest with NULL parameters,
// detached id-data, the certificates, one SignerInfo (version 1, issuer and
// serial, the digest, the attributes under [0], rsaEncryption with NULL
// parameters, the signature).
bool signeddata(const SignedDataParts& parts, std::vector<unsigned char>& out);

}  // namespace zmr
