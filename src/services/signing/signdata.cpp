/*
 * Builds a detached PKCS#7 SignedData over the caller's bytes with the merchant's signing or
 * authentication key, and returns it as base64 in out. The HSM context decides whether the key is
 * the software key from the store or an HSM key label. The certificate gives the signer's
 * identifier, the SHA-256 signing-certificate value and the head of the certificate list. The
 * content's digest goes into the signed attributes. Those attributes, not the data, are what
 * softwaresign or hsmsign signs, and signeddata assembles all the pieces into DER.
 */
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <ctime>
#include <span>
#include <vector>

#include "misc/ossl.h"
#include "misc/status.h"
#include "services/entry.h"
#include "services/signing/signingops.h"
#include "tools/codecs/base64.h"
#include "tools/pkcs7/signeddata.h"

namespace zmr {
namespace {

// Shared by a failed signer identification and a failed signingTime encoding.
constexpr const char* kElementLine =
    "signdata_signdata: An error occured trying to add a signature element to the PKCS7\n";
constexpr const char* kSignerInfoLine = "signdata_signdata: An error occurred trying to add signer info to the PKCS7\n";

// The signer's identification in the SignerInfo, as its DER pieces: the
// issuer name as the certificate carries it, the serial number, and the
// digest's object identifier. Built from the certificate alone, so that
// software and HSM signatures have the same shape.
struct SignerId {
  // Points into the certificate's own name encoding (a get0 call), so the SignerId must not
  // outlive cert.
  const unsigned char* issuer = nullptr;
  size_t issuerlength = 0;
  std::vector<unsigned char> serial;
  // Only the content bytes of the digest's OID, without tag and length, as OBJ_get0_data gives
  // them.
  std::span<const unsigned char> digestoid;
};

// Each DER piece is sized by a first i2d call with a null buffer and then written into exactly
// that room. For example, serial 1 gives n = 3 (02 01 01). Any missing piece makes the whole
// identification fail.
bool signerid(X509* cert, const EVP_MD* md, SignerId& id) {
  if (X509_NAME_get0_der(X509_get_issuer_name(cert), &id.issuer, &id.issuerlength) != 1) return false;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  int n = i2d_ASN1_INTEGER(serial, nullptr);
  if (n <= 0) return false;
  id.serial.resize(static_cast<size_t>(n));
  unsigned char* p = id.serial.data();
  if (i2d_ASN1_INTEGER(serial, &p) != n) return false;
  const ASN1_OBJECT* oid = OBJ_nid2obj(EVP_MD_get_type(md));
  if (oid == nullptr || OBJ_length(oid) == 0) return false;
  id.digestoid = {OBJ_get0_data(oid), OBJ_length(oid)};
  return true;
}

// Appends the certificate's DER.
bool appendcertificate(X509* cert, std::vector<unsigned char>& out) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return false;
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(n));
  unsigned char* p = out.data() + at;
  return i2d_X509(cert, &p) == n;
}

// Whether the thread asked for the ISO profile; only an absent item means
// the standard one.
int isoprofile(const Session& s, KeyRole role, bool& iso) {
  iso = false;
  if (role != KeyRole::signing) return kOk;
  std::string format;
  int rc = popinfoitem(s, "cmsFormat", format);
  if (rc == kNotFound) return kOk;
  if (rc != kOk)
    return fail(rc, "signdata_signdata: An error occured trying to fetch infoitem \"cmsFormat\" from session store.\n");
  iso = format == "PKCS7_ISO320001";
  return kOk;
}

}  // namespace

int signdata(const Session& s, const unsigned char* data, size_t length, std::string& out, KeyRole role,
             ChannelNonce nonce, CmsProfile profile) {
  // signingTime is the current wall-clock time.
  return signdata(s, data, length, out, role, nonce, profile, std::time(nullptr));
}

int signdata(const Session& s, const unsigned char* data, size_t length, std::string& out, KeyRole role,
             ChannelNonce nonce, CmsProfile profile, std::time_t now) {
  out.clear();
  if (int rc = enterservice(s); rc != kOk) return rc;
  int64_t keybits = 0;
  if (int rc = getmerchantkeysize(s, &keybits); rc != kOk) return rc;
  // With a 1024-bit key this gives SHA-1; with 2048 bits it gives SHA-256. The same keybits later
  // reach hsmsign for its DigestInfo.
  const EVP_MD* md = merchantdigest(keybits);

  uint64_t hsmcontext = 0;
  if (gethsm_sessioncontext(s, &hsmcontext) != 0)
    return fail(kSignHsmContext, "signdata_signdata: An error occured getting the HSM context for merchant\n");
  // In an HSM session no software key is fetched, so key stays null and only the label branch
  // below is used.
  bool hsm = hsmcontext != 0;

  // The role is checked before any store access, so an invalid role fails without touching the
  // session store.
  if (role != KeyRole::signing && role != KeyRole::authentication)
    return fail(kSignCertType,
                "signdata_signdata: The requested certificate type is neither SIGNING nor AUTHENTICATION\n");
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  if (role == KeyRole::signing) {
    if (int rc = getsigncert(s, &cert); rc != kOk)
      return fail(rc,
                  "signdata_signdata: An error occured trying to get the merchants signing certificate from "
                  "sessionstore\n");
    if (!hsm) {
      if (int rc = getsignkey(s, &key); rc != kOk)
        return fail(rc,
                    "signdata_signdata: An error occured trying to get the merchants signing key from "
                    "sessionstore\n");
    }
  } else {
    if (int rc = getauthcert(s, &cert); rc != kOk)
      return fail(rc,
                  "signdata_signdata: An error occured trying to get the merchants auth certificate from "
                  "sessionstore\n");
    if (!hsm) {
      if (int rc = getauthkey(s, &key); rc != kOk)
        return fail(rc,
                    "signdata_signdata: An error occured trying to retrieve the merchant's private "
                    "authentication key from session store.\n");
    }
  }

  SignerId id;
  if (!signerid(cert, md, id)) return fail(kSignSignerInfo, kElementLine);

  bool iso = false;
  // CmsProfile::standard never looks at the item, so iso stays false and the item is left in
  // place.
  if (profile == CmsProfile::fromitem) {
    if (int rc = isoprofile(s, role, iso); rc != kOk) return rc;
  }
  // The signer's DER, hashed into the signing-certificate value, is the
  // first of the certificates.
  std::vector<unsigned char> certificates;
  unsigned char certhash[EVP_MAX_MD_SIZE];
  unsigned int certhashlength = 0;
  // The hash must be taken while certificates holds only the signer's DER; appending the chain
  // first would hash the whole list. It is always SHA-256 with 32 bytes, whatever md is.
  if (!appendcertificate(cert, certificates) ||
      EVP_Digest(certificates.data(), certificates.size(), certhash, &certhashlength, EVP_sha256(), nullptr) != 1 ||
      certhashlength != 32)
    return fail(kSignSignerInfo, kSignerInfoLine);
  std::vector<unsigned char> certvalue;
  if (!signingcertvalue({certhash, certhashlength}, certvalue)) return kOutOfMemory;

  // Then the chain without its self-signed root.
  STACK_OF(X509)* cas = nullptr;
  if (int rc = getcacerts(s, &cas); rc != kOk)
    return fail(rc,
                "signdata_signdata: An error occured trying to retrieve the merchant's ca chain from session "
                "store.\n");
  // A rough size estimate that treats each CA as the size of the signer: a 1200-byte signer with 2
  // CAs reserves 3600 bytes.
  certificates.reserve(certificates.size() * static_cast<size_t>(1 + sk_X509_num(cas)));
  for (int i = 0; i < sk_X509_num(cas); ++i) {
    X509* ca = sk_X509_value(cas, i);
    // A certificate whose subject equals its issuer is taken as the self-signed root and left out.
    if (X509_NAME_cmp(X509_get_subject_name(ca), X509_get_issuer_name(ca)) == 0) continue;
    // Only memory fails the encoding of a decoded certificate.
    if (!appendcertificate(ca, certificates)) return kOutOfMemory;
  }

  // UTCTime YYMMDDHHMMSSZ is 13 characters. It is filled only in the standard profile; the ISO
  // profile passes no signingTime at all.
  std::array<unsigned char, 13> signingtime{};
  if (!iso && !utctime(now, signingtime)) return fail(kSignSignerInfo, kElementLine);

  std::vector<unsigned char> attributes;
  {
    // This digest of the content goes into the attributes; the scope ends here, so the context is
    // freed before signing.
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
      return fail(kSignDigestInit, "signdata_signdata: An error occured calling EVP_DigestInit\n");
    if (EVP_DigestUpdate(ctx.get(), data, length) != 1)
      return fail(kSignDigestUpdate, "signdata_signdata: An error occured calling EVP_DigestUpdate\n");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestlength = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digestlength) != 1)
      return fail(kSignDigestFinal, "signdata_signdata: An error occured calling EVP_DigestFinal\n");
    SignedAttributeValues values;
    values.digest = {digest, digestlength};
    values.signingcert = certvalue;
    values.v2 = iso;
    values.nonce = nonce == ChannelNonce::with;
    values.signingtime = iso ? nullptr : &signingtime;
    if (!signedattributes(values, attributes)) return kOutOfMemory;
  }

  // Both branches sign the DER of the signed attributes, not the caller's data.
  std::vector<unsigned char> signature;
  if (!hsm) {
    static constexpr SoftwareSignLines lines = {
        kSignInit,   "signdata_signdata: An error occured calling EVP_SignInit\n",
        kSignUpdate, "signdata_signdata: An error occured calling EVP_SignUpdate\n",
        kSignFinal,  "signdata_signdata: An error occured calling EVP_SignFinal\n",
    };
    if (int rc = softwaresign(key, md, attributes.data(), attributes.size(), lines, signature); rc != kOk) return rc;
  } else {
    std::string label;
    if (role == KeyRole::signing) {
      if (int rc = gethsm_signkeylabel(s, label); rc != kOk)
        return fail(rc, "signdata_signdata: An error occured getting the HSM signing key label for the merchant\n");
    } else {
      if (int rc = gethsm_authkeylabel(s, label); rc != kOk)
        return fail(rc,
                    "signdata_signdata: An error occured getting the HSM authentication key label for the "
                    "merchant\n");
    }
    // One line serves both a failed DigestInfo and a failed module call.
    static constexpr const char* kHsmFailed =
        "signdata_signdata: An error occured signing the data with HSM private keys\n";
    static constexpr HsmSignLines lines = {
        kHsmFailed,
        kHsmFailed,
        "signdata_signdata: The signature is to large to fit in internal buffer\n",
        kSignTooLarge,
    };
    if (int rc = hsmsign(s, label, attributes.data(), attributes.size(), keybits, lines, signature); rc != kOk)
      return rc;
  }
  SignedDataParts parts;
  parts.digestoid = id.digestoid;
  parts.issuer = {id.issuer, id.issuerlength};
  parts.serial = id.serial;
  parts.certificates = certificates;
  parts.attributes = attributes;
  parts.signature = signature;
  std::vector<unsigned char> der;
  if (!signeddata(parts, der)) return kOutOfMemory;
  // out is cleared again so that a failed encoding never leaves partial base64 behind.
  if (int rc = encodebase64(der.data(), der.size(), out); rc != kOk) {
    out.clear();
    return fail(rc, "signdata_signdata: An error occured trying to base64 encode the der encoded pkcs7 signature.\n");
  }
  return 0;
}

}  // namespace zmr
