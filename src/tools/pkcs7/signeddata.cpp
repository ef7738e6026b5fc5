#include "tools/pkcs7/signeddata.h"

#include <openssl/crypto.h>

#include <string_view>

#include "tools/der/derbuilder.h"
#include "tools/der/derreader.h"

namespace zmr {
namespace {

using Bytes = std::span<const unsigned char>;

// Object identifiers, their contents alone.
constexpr unsigned char kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr unsigned char kDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr unsigned char kRsaEncryptionOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr unsigned char kSha256Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr unsigned char kContentTypeOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
constexpr unsigned char kMessageDigestOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
constexpr unsigned char kSigningTimeOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};
constexpr unsigned char kChannelOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x19, 0x03};
constexpr unsigned char kOtherSigningCertOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x13};
constexpr unsigned char kSigningCertV2Oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x2F};
constexpr unsigned char kVersion1[] = {0x01};
constexpr unsigned char kChannel[] = {'Z', 'M', 'R', ' ', 'C', 'h', 'a', 'n', 'n', 'e', 'l'};

// AlgorithmIdentifier with NULL parameters.
void algorithm(DerBuilder& b, Bytes oid) {
  deropen(b, kDerSequence);
  derput(b, kDerOid, oid);
  derput(b, kDerNull, {});
  derclose(b);
}

// Attribute ::= SEQUENCE { type, SET { value } }
void attribute(DerBuilder& b, Bytes type, unsigned char tag, Bytes content) {
  deropen(b, kDerSequence);
  derput(b, kDerOid, type);
  deropensetof(b);
  derput(b, tag, content);
  derclose(b);
  derclose(b);
}

}  // namespace

bool utctime(std::time_t now, std::array<unsigned char, 13>& out) {
  struct tm parts;
  if (OPENSSL_gmtime(&now, &parts) == nullptr || parts.tm_year < 50 || parts.tm_year >= 150) return false;
  const int fields[6] = {parts.tm_year % 100, parts.tm_mon + 1, parts.tm_mday,
                         parts.tm_hour,       parts.tm_min,     parts.tm_sec};
  for (int i = 0; i < 6; ++i) {
    out[2 * i] = static_cast<unsigned char>('0' + fields[i] / 10);
    out[2 * i + 1] = static_cast<unsigned char>('0' + fields[i] % 10);
  }
  out[12] = 'Z';
  return true;
}

bool signingcertvalue(Bytes certhash, std::vector<unsigned char>& out) {
  DerBuilder b;
  deropen(b, kDerSequence);
  deropen(b, kDerSequence);
  deropen(b, kDerSequence);
  derput(b, kDerOid, kSha256Oid);
  derput(b, kDerOctetString, certhash);
  derclose(b);
  derclose(b);
  derclose(b);
  return derfinish(b, out);
}

bool signedattributes(const SignedAttributeValues& values, std::vector<unsigned char>& out) {
  DerBuilder b;
  deropensetof(b);
  attribute(b, kContentTypeOid, kDerOid, kDataOid);
  // The signing-certificate value is whole: its SEQUENCE goes in as it stands.
  deropen(b, kDerSequence);
  derput(b, kDerOid, values.v2 ? Bytes(kSigningCertV2Oid) : Bytes(kOtherSigningCertOid));
  deropensetof(b);
  derraw(b, values.signingcert);
  derclose(b);
  derclose(b);
  if (values.nonce) attribute(b, kChannelOid, kDerOctetString, kChannel);
  if (values.signingtime != nullptr) attribute(b, kSigningTimeOid, kDerUtcTime, *values.signingtime);
  attribute(b, kMessageDigestOid, kDerOctetString, values.digest);
  derclose(b);
  return derfinish(b, out);
}

bool signeddata(const SignedDataParts& parts, std::vector<unsigned char>& out) {
  // The signed SET OF goes under an implicit [0], its content as signed.
  std::string_view signedset(reinterpret_cast<const char*>(parts.attributes.data()), parts.attributes.size());
  DerElement attributes;
  if (!readderelement(signedset, attributes) || !signedset.empty()) return false;

  DerBuilder b;
  derreserve(b, parts.certificates.size() + parts.attributes.size() + parts.signature.size() + parts.issuer.size() +
                    parts.serial.size() + 128);
  deropen(b, kDerSequence);  // ContentInfo
  derput(b, kDerOid, kSignedDataOid);
  deropen(b, kDerContext0);  // [0] EXPLICIT
  deropen(b, kDerSequence);  // SignedData
  derput(b, kDerInteger, kVersion1);
  deropensetof(b);  // digestAlgorithms
  algorithm(b, parts.digestoid);
  derclose(b);
  deropen(b, kDerSequence);  // ContentInfo { id-data } without its content: detached
  derput(b, kDerOid, kDataOid);
  derclose(b);
  derput(b, kDerContext0, parts.certificates);  // [0] IMPLICIT
  deropensetof(b);                              // signerInfos
  deropen(b, kDerSequence);
  derput(b, kDerInteger, kVersion1);
  deropen(b, kDerSequence);  // issuerAndSerialNumber
  derraw(b, parts.issuer);
  derraw(b, parts.serial);
  derclose(b);
  algorithm(b, parts.digestoid);
  derput(b, kDerContext0, derbytes(attributes.content));
  algorithm(b, kRsaEncryptionOid);
  derput(b, kDerOctetString, parts.signature);
  derclose(b);  // SignerInfo
  derclose(b);  // signerInfos
  derclose(b);  // SignedData
  derclose(b);  // [0]
  derclose(b);  // ContentInfo
  return derfinish(b, out);
}

}  // namespace zmr
