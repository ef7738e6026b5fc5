// Certificate field readers.
#include "tools/certificates/certtools.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "misc/status.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "tools/certificates/certtime.h"
#include "tools/certificates/certtools_asn1.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

// Bytes of a string object up to its first NUL.
std::string textupton(const ASN1_STRING* s) {
  // strnlen stops at the first NUL within the stored length, so an embedded NUL cuts the text
  // short. A string with no NUL gives all n bytes.
  const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(s));
  size_t n = static_cast<size_t>(ASN1_STRING_length(s));
  return std::string(data, strnlen(data, n));
}

// Copies everything written into a memory BIO. The result is empty when nothing was written or the
// length query fails (n <= 0).
std::string biotext(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Compares the dotted numeric text, so it also matches private OIDs that OpenSSL has no NID for,
// such as the scheme's own extensions.
bool extensionis(X509_EXTENSION* ext, std::string_view oid) { return oidtext(X509_EXTENSION_get_object(ext)) == oid; }

// Returns 0 or 1, not a status code. For example, a printed "/CN=a//b" becomes "CN=a/b": the
// leading '/' is dropped and "//" is collapsed to '/'.
int printname(const X509_NAME* name, std::string& out) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return 1;
  std::string printed = biotext(bio.get());
  // out is only cleared once printing has succeeded, so a failure leaves the caller's string
  // unchanged.
  out.clear();
  out.reserve(printed.size());
  for (size_t i = 0; i < printed.size(); ++i) {
    char c = printed[i];
    if (c != '/') {
      out.push_back(c);
    } else if (i + 1 < printed.size() && printed[i + 1] == '/') {
      out.push_back('/');
      ++i;
    } else if (i != 0) {
      out.push_back(',');
    }
  }
  return 0;
}

// Last entry of the given kind in the subject, or nullptr.
const ASN1_STRING* lastentry(X509* cert, int nid) {
  const X509_NAME* name = X509_get_subject_name(cert);
  int last = -1;
  // X509_NAME_get_index_by_NID searches after the given position and returns -1 when there are no
  // more matches, so the loop ends on the last match. With commonNames at positions 2 and 5, last
  // becomes 5.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i))
    last = i;
  if (last < 0) return nullptr;
  return X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
}

// The extension list, or the reader's failure for an absent or empty one.
struct ListLines {
  // The error code passed to fail for every failure of one reader.
  int code;
  // Line used when the certificate has no extension list at all.
  const char* absent;
  // Line used when the extension list exists but holds no entries.
  const char* empty;
};

int extensionlist(X509* cert, const ListLines& lines, const STACK_OF(X509_EXTENSION) * &out) {
  // out is assigned even on failure. It points into cert and must not be freed.
  out = X509_get0_extensions(cert);
  if (out == nullptr) return fail(lines.code, lines.absent);
  if (sk_X509_EXTENSION_num(out) <= 0) return fail(lines.code, lines.empty);
  return kOk;
}

// Shared walk of getbankname and getoriginator: the last extension with
// the OID wins.
int genericoctetextension(X509* cert, std::string_view oid, const ListLines& lines, const char* nomatch,
                          const char* undecodable, std::string& out) {
  const STACK_OF(X509_EXTENSION)* exts = nullptr;
  if (int rc = extensionlist(cert, lines, exts); rc != kOk) return rc;
  std::optional<std::string> found;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    if (!extensionis(ext, oid)) continue;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    const unsigned char* p = ASN1_STRING_get0_data(data);
    long len = ASN1_STRING_length(data);
    // d2i advances p. The check that p ends exactly at the end of the data makes trailing bytes
    // count as undecodable.
    GenericOctetStringExtensionPtr value(d2i_GenericOctetStringExtension(nullptr, &p, len));
    // An undecodable matching extension fails the whole read at once, even if a later one would
    // decode.
    if (!value || value->value == nullptr || p != ASN1_STRING_get0_data(data) + len)
      return fail(lines.code, undecodable);
    // Overwriting on each match is what makes the last matching extension win.
    found = textupton(value->value);
  }
  if (!found) return fail(lines.code, nomatch);
  out = std::move(*found);
  return kOk;
}

// Visits the attributes of every subjectDirectoryAttributes extension in
// order; visit returns true to stop. An extension without attributes fails
// at once with noattribute.
template <typename Visit>
int walkdirectoryattributes(X509* cert, const ListLines& lines, const char* noattribute, Visit visit) {
  const STACK_OF(X509_EXTENSION)* exts = nullptr;
  if (int rc = extensionlist(cert, lines, exts); rc != kOk) return rc;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    // subjectDirectoryAttributes is matched by NID, unlike the private OIDs, which are matched by
    // text.
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_directory_attributes) continue;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    const unsigned char* p = ASN1_STRING_get0_data(data);
    long len = ASN1_STRING_length(data);
    SubjectDirectoryAttributesPtr attrs(d2i_SUBJECT_DIRECTORY_ATTRIBUTES(nullptr, &p, len));
    // An empty attribute list is reported exactly like one that fails to decode.
    if (!attrs || sk_X509_ATTRIBUTE_num(attrs.get()) <= 0 || p != ASN1_STRING_get0_data(data) + len)
      return fail(lines.code, noattribute);
    for (int j = 0; j < sk_X509_ATTRIBUTE_num(attrs.get()); ++j) {
      X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs.get(), j);
      if (attr == nullptr) continue;
      std::string oid = oidtext(X509_ATTRIBUTE_get0_object(attr));
      // Only the first value of a multi-valued attribute is offered to visit; visit gets nullptr
      // when the attribute has no values.
      ASN1_TYPE* first = X509_ATTRIBUTE_count(attr) > 0 ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
      // visit keeps its own result in captured state. Returning true only ends the walk early.
      if (visit(oid, first)) return kOk;
    }
  }
  // The walk reports kOk even when nothing matched, so each caller decides what "not found" means.
  return kOk;
}

}  // namespace

std::string oidtext(const ASN1_OBJECT* obj) {
  // With no_name set to 1, OBJ_obj2txt always gives the dotted numeric form. A call with a null
  // buffer returns the length needed, which sizes the second call.
  int n = obj != nullptr ? OBJ_obj2txt(nullptr, 0, obj, 1) : 0;
  if (n <= 0) return std::string();
  // The extra byte holds the NUL that OBJ_obj2txt writes; the resize below drops it.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(out.data(), n + 1, obj, 1);
  out.resize(static_cast<size_t>(n));
  return out;
}

int getvalidfromdate(X509* cert, std::string& out) {
  // displaytime's 0, 1 and 2 map to kOk, kCertNotBefore and kCertTimeText. A null cert reaches
  // case 1.
  switch (displaytime(cert != nullptr ? X509_get0_notBefore(cert) : nullptr, out)) {
    case 0:
      return kOk;
    case 1:
      return fail(kCertNotBefore,
                  "certtools_getvalidfromdate: An error occured trying to extract the notBefore date from the "
                  "certificate.\n");
    default:
      return fail(kCertTimeText, "getvalidfromdate: The ValidFrom date could not be parsed to ascii.\n");
  }
}

int getvalidtodate(X509* cert, std::string& out) {
  switch (displaytime(cert != nullptr ? X509_get0_notAfter(cert) : nullptr, out)) {
    case 0:
      return kOk;
    case 1:
      return fail(kCertNotAfter,
                  "certtools_getvalidtodate: An error occured trying to extract the notAfter date from the "
                  "certificate.\n");
    default:
      return fail(kCertTimeText, "certtools_getvalidtodate: The ValidTo date could not be parsed to ascii.\n");
  }
}

int getdaysuntilexpire(X509* cert, int& days) {
  int64_t notafter = 0;
  if (cert == nullptr || !asn1timetotime(X509_get0_notAfter(cert), notafter))
    return fail(kCertNotAfter,
                "certtools_getdaysuntilexpire: An error occured trying to extract the notAfter date from the "
                "certificate.\n");
  // The remaining seconds, measured against the current wall-clock time, are divided by 86400 and
  // truncated toward zero. So 1.5 days left gives 1, half a day past gives 0, and 1.9 days past
  // gives -1.
  double d = std::trunc(static_cast<double>(notafter - static_cast<int64_t>(time(nullptr))) / 86400.0);
  days = static_cast<int>(d);
  return kOk;
}

int getsubjectname(X509* cert, std::string& out) {
  if (cert == nullptr || printname(X509_get_subject_name(cert), out) != 0)
    return fail(kOutOfMemory, "certtools_getsubjectname: The subjectname in the certificate is not parseable.\n");
  return kOk;
}

int getissuername(X509* cert, std::string& out) {
  if (cert == nullptr || printname(X509_get_issuer_name(cert), out) != 0)
    return fail(kOutOfMemory, "certtools_getissuer: The issuername in the certificate is not parseable.\n");
  return kOk;
}

int readcommonname(X509* cert, std::string& out, const char** line) {
  *line = "certtools_getcommonname: The commonname entry is missing or empty in the certificate\n";
  const ASN1_STRING* cn = cert != nullptr ? lastentry(cert, NID_commonName) : nullptr;
  if (cn == nullptr) return kNoCommonName;
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Flags 0: one-byte types as stored, wider characters as Latin-1 bytes
  // up to U+00FF and as \UXXXX / \WXXXXXXXX escapes above.
  if (!bio) {
    *line = nullptr;
    return kOutOfMemory;
  }
  // A print failure and an empty printed text are both reported as a missing common name.
  if (ASN1_STRING_print_ex(bio.get(), cn, 0) < 0) return kNoCommonName;
  std::string text = biotext(bio.get());
  if (text.empty()) return kNoCommonName;
  out = std::move(text);
  return kOk;
}

int getcommonname(X509* cert, std::string& out) {
  const char* line = nullptr;
  int rc = readcommonname(cert, out, &line);
  // The out-of-memory case sets line to nullptr and so writes no recent-error line.
  if (rc != kOk && line != nullptr) setlasterror(line);
  return rc;
}

int getuniqueid(X509* cert, std::string& out) {
  const ASN1_STRING* s = nullptr;
  if (cert != nullptr) {
    s = lastentry(cert, NID_serialNumber);
    // The last OU is used only when the subject has no serialNumber entry at all.
    if (s == nullptr) s = lastentry(cert, NID_organizationalUnitName);
  }
  if (s == nullptr)
    return fail(kNoUniqueId,
                "certtools_getuniqueid: Did not find serialnumber (PID) nor organizational unit name (OU) in the "
                "certificate.\n");
  // Raw stored bytes with no character-set conversion, cut at the first NUL.
  out = textupton(s);
  return kOk;
}

int getemailaddress(X509* cert, std::string& out) {
  // X509_get1_email gathers addresses from the subject's emailAddress entries and the
  // subjectAltName email names. Only the first one is used.
  EmailsPtr emails(cert != nullptr ? X509_get1_email(cert) : nullptr);
  const char* first =
      emails && sk_OPENSSL_STRING_num(emails.get()) > 0 ? sk_OPENSSL_STRING_value(emails.get(), 0) : nullptr;
  if (first == nullptr || *first == '\0')
    return fail(kNoEmail, "certtools_getemailaddress: The emailaddress entry is missing or empty in the certificate\n");
  out = first;
  return kOk;
}

int getserialnumber(X509* cert, std::string& out) {
  const ASN1_INTEGER* serial = cert != nullptr ? X509_get0_serialNumber(cert) : nullptr;
  // Going through a BIGNUM gives the full decimal value at any length; BN_bn2dec adds a leading
  // '-' for negative values.
  BignumPtr bn(serial != nullptr ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr);
  OsslMemoryPtr<char> text(bn ? BN_bn2dec(bn.get()) : nullptr);
  // A null cert, a missing serial and a failed conversion all end here as kOutOfMemory, with no
  // recent-error line.
  if (!text) return kOutOfMemory;
  out = text.get();
  return kOk;
}

int getversionnumber(X509* cert, std::string& out) {
  if (cert == nullptr) return kBadArgument;
  // X509_get_version returns the stored value 0..2, so adding 1 gives the displayed version
  // "1".."3".
  out = std::to_string(X509_get_version(cert) + 1);
  return kOk;
}

namespace {

// The certificate's public key, nullptr when it cannot be read. A parse
// that ran out of memory keeps the certificate without its key, or with a
// key whose sizes were never worked out: when the key's own bytes decode
// now, the key was lost to memory, not unreadable (33001).
int publickey(X509* cert, EVP_PKEY*& key) {
  // X509_get0_pubkey returns a key owned by the certificate, so it is never freed here.
  key = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
  // The key counts as usable only when both its size in bytes and its size in bits are positive.
  if (key != nullptr && EVP_PKEY_get_size(key) > 0 && EVP_PKEY_get_bits(key) > 0) return kOk;
  // Clearing the error queue keeps this failed attempt from showing up in later ERR_get_error
  // loops, such as the one in readpolicyoid.
  ERR_clear_error();
  key = nullptr;
  X509_PUBKEY* encoded = cert != nullptr ? X509_get_X509_PUBKEY(cert) : nullptr;
  if (encoded == nullptr) return kOk;
  unsigned char* der = nullptr;
  // Re-encodes the SubjectPublicKeyInfo held in the certificate. If it cannot be encoded, that is
  // taken as a lack of memory.
  int n = i2d_X509_PUBKEY(encoded, &der);
  OsslMemoryPtr<unsigned char> owner(der);
  if (n <= 0) {
    ERR_clear_error();
    return kOutOfMemory;
  }
  const unsigned char* p = der;
  // A fresh decode that now succeeds means the stored bytes are sound, so the earlier loss is put
  // down to memory. kOutOfMemory is also given when takeallocationfailure returns true.
  EvpPkeyPtr again(d2i_PUBKEY(nullptr, &p, n));
  bool nomemory = takeallocationfailure();
  // kOk with key left as nullptr means the key is unreadable: the callers then see EVP_PKEY_NONE
  // or a size of 0.
  return again || nomemory ? kOutOfMemory : kOk;
}

}  // namespace

int getkeyalgorithm(X509* cert, std::string& out) {
  EVP_PKEY* key = nullptr;
  if (int rc = publickey(cert, key); rc != kOk) return rc;
  // A null key becomes EVP_PKEY_NONE and so lands in the unsupported branch with kKeyAlgorithm.
  int id = key != nullptr ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  if (id == EVP_PKEY_RSA) {
    out = "RSA";
  } else if (id == EVP_PKEY_DSA) {
    out = "DSA";
  } else {
    return fail(kKeyAlgorithm, "certtools_getkeyalgorithm: The keyalgorithm in the certificate is not supported.");
  }
  return kOk;
}

int getkeysize(X509* cert, std::string& out) {
  EVP_PKEY* key = nullptr;
  if (int rc = publickey(cert, key); rc != kOk) return rc;
  long bits = 0;
  if (key != nullptr) {
    // RSA counts whole modulus bytes, as merchants have always been shown;
    // for other keys the byte count would be a signature size, not a key size.
    bits = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? 8L * EVP_PKEY_get_size(key) : EVP_PKEY_get_bits(key);
  }
  out = std::to_string(bits < 0 ? 0 : bits);
  return kOk;
}

int readpolicyoid(X509* cert, std::string& out, const char** line) {
  const STACK_OF(X509_EXTENSION)* exts = X509_get0_extensions(cert);
  if (exts == nullptr) {
    *line = "certtools_getpolicyoid: The certificates cert_info structure did not contain any extensions.\n";
    return kNoPolicyOid;
  }
  if (sk_X509_EXTENSION_num(exts) <= 0) {
    *line = "certtools_getpolicyoid: The certificates cert_info structures extensionlist is empty\n";
    return kNoPolicyOid;
  }
  std::string result;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_certificate_policies) continue;
    // Clearing the queue first means the loop below sees only errors raised by this one decode.
    ERR_clear_error();
    PoliciesPtr policies(static_cast<CERTIFICATEPOLICIES*>(X509V3_EXT_d2i(ext)));
    // An extension that does not decode is passed over; one that could not
    // be decoded for want of memory is no answer.
    bool nomemory = false;
    // On a failed decode, every queued error is drained; any one with a malloc-failure reason
    // marks the read as out of memory.
    for (unsigned long e; !policies && (e = ERR_get_error()) != 0;)
      nomemory |= ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE;
    if (nomemory) {
      *line = "";
      return kOutOfMemory;
    }
    // A policies extension that fails to decode for any other reason is skipped, and the loop
    // moves on to the next.
    if (!policies) continue;
    POLICYINFO* first = sk_POLICYINFO_num(policies.get()) > 0 ? sk_POLICYINFO_value(policies.get(), 0) : nullptr;
    // A decoded extension with no first policy fails at once, even if a later policies extension
    // would hold one.
    if (first == nullptr || first->policyid == nullptr) {
      *line = "certtools_getpolicyoid: The certificates policy extension holds no policy.\n";
      return kNoPolicyOid;
    }
    // Overwritten on each match, so the last decodable extension decides; result stays "" when
    // there is none.
    result = oidtext(first->policyid);
  }
  out = std::move(result);
  return kOk;
}

int getpolicyoid(X509* cert, std::string& out) {
  const char* line = nullptr;
  int rc = readpolicyoid(cert, out, &line);
  // Every failing path of readpolicyoid sets line, so fail always receives one.
  return rc == kOk ? kOk : fail(rc, line);
}

int getsigningcertificate(X509* cert, std::string& out) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself; owner frees it on every path. A null cert
  // gives n = -1.
  int n = cert != nullptr ? i2d_X509(cert, &der) : -1;
  OsslMemoryPtr<unsigned char> owner(der);
  if (n <= 0) return kOutOfMemory;
  std::string text;
  // Codes from encodebase64, such as its rejection of zero-length input, are returned unchanged.
  // out is only written on success.
  int rc = encodebase64(der, static_cast<size_t>(n), text);
  if (rc != kOk)
    return fail(rc,
                "certtools_getsigningcertificate: An error occured trying to base64encode the DER coded signing "
                "certificate\n");
  out = std::move(text);
  return kOk;
}

int getaialocation(X509* cert, std::string& out) {
  const STACK_OF(X509_EXTENSION)* exts = nullptr;
  static constexpr ListLines kLines = {
      kNoAia, "certtools_getaialocation: The certificates cert_info structure does not contain any extensions.\n",
      "certtools_getaialocation: The certificates cert_info extensionlist does not contain any entries.\n"};
  if (int rc = extensionlist(cert, kLines, exts); rc != kOk) return rc;
  X509_EXTENSION* aia = nullptr;
  // The loop stops at the first authority-information-access extension; any later one is never
  // looked at.
  for (int i = 0; i < sk_X509_EXTENSION_num(exts) && aia == nullptr; ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_info_access) aia = ext;
  }
  if (aia == nullptr)
    return fail(kNoAia,
                "certtools_getaialocation: The certificate does not contain an authority information access "
                "extension.\n");
  // X509V3_EXT_d2i decodes the value with the method OpenSSL has registered for this extension,
  // and list owns the result.
  AiaPtr list(static_cast<AUTHORITY_INFO_ACCESS*>(X509V3_EXT_d2i(aia)));
  if (!list)
    return fail(kNoAia, "certtools_getaialocation: The certificate does not contain an access description stack.\n");
  if (sk_ACCESS_DESCRIPTION_num(list.get()) <= 0)
    return fail(kNoAia, "certtools_getaialocation: he certificate does not contain any access descriptions.\n");
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(list.get()); ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(list.get(), i);
    // Entries that are not OCSP, have no location, or hold a name type other than a URI are
    // skipped.
    if (ad == nullptr || OBJ_obj2nid(ad->method) != NID_ad_OCSP || ad->location == nullptr ||
        ad->location->type != GEN_URI || ad->location->d.uniformResourceIdentifier == nullptr)
      continue;
    out = textupton(ad->location->d.uniformResourceIdentifier);
    return kOk;
  }
  return fail(kNoAia, "certtools_getaialocation: The certificate does not contain a uniformResourceIdentifier.\n");
}

int getphonenumber(X509* cert, std::string& out) {
  static constexpr ListLines kLines = {
      kNoPhoneNumber,
      "certtools_getphonenumber: The certificates cert_info structure did not contain any extensions.\n",
      "certtools_getphonenumber: The certificates cert_info structures extensionlist is empty.\n"};
  std::optional<std::string> found;
  int rc = walkdirectoryattributes(
      cert, kLines,
      "certtools_getphonenumber: The certificates extension did not contain any subject directory attributes.\n",
      [&](const std::string& oid, const ASN1_TYPE* value) {
        if (oid != "2.5.4.20" || value == nullptr) return false;
        // Values of any other string type are skipped, and the walk goes on to the next attribute.
        if (value->type != V_ASN1_PRINTABLESTRING && value->type != V_ASN1_UTF8STRING) return false;
        const ASN1_STRING* s = value->value.asn1_string;
        if (s == nullptr) return false;
        // Copied with its stored length, so an embedded NUL is kept, unlike in textupton.
        found.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                      static_cast<size_t>(ASN1_STRING_length(s)));
        // Returning true ends the walk, so the first matching phone number wins.
        return true;
      });
  if (rc != kOk) return rc;
  if (!found)
    return fail(kNoPhoneNumber,
                "certtools_getphonenumber: The certificates did not contain the phone number attribute.\n");
  out = std::move(*found);
  return kOk;
}

int getdateofbirth(X509* cert, std::string& out) {
  static constexpr ListLines kLines = {
      kNoDateOfBirth,
      "certtools_getdateofbirth: The certificates cert_info structure did not contain any extensions.\n",
      "certtools_getdateofbirth: The certificates cert_info structures extensionlist is empty.\n"};
  std::optional<std::string> candidate;
  int rc = walkdirectoryattributes(
      cert, kLines,
      "certtools_getdateofbirth: The certificates extension did not contain any subject directory attributes.\n",
      [&](const std::string& oid, const ASN1_TYPE* value) {
        // 1.3.6.1.5.5.7.9.1 is the dateOfBirth attribute of qualified certificates.
        if (oid != "1.3.6.1.5.5.7.9.1" || value == nullptr || value->type != V_ASN1_GENERALIZEDTIME) return false;
        std::string text;
        // A later date that cannot be printed clears an earlier good one, so the final matching
        // attribute alone decides.
        if (gentimetostring(value->value.generalizedtime, text))
          candidate = std::move(text);
        else
          candidate.reset();
        return false;  // the last one wins
      });
  if (rc != kOk) return rc;
  if (!candidate)
    return fail(kNoDateOfBirth, "certtools_getdateofbirth: The certificates did not contain the date of birth.\n");
  out = std::move(*candidate);
  return kOk;
}

int getbankname(X509* cert, std::string& out) {
  static constexpr ListLines kLines = {
      kNoBankName, "certtools_getbankname: The certificates cert_info structure did not contain any extensions.\n",
      "certtools_getbankname: The certificates cert_info structures extensionlist did not contain any entries.\n"};
  // Shares the walk with getoriginator; only the OID, the code and the lines differ.
  return genericoctetextension(
      cert, "2.999.10.1.16.2.2", kLines,
      "certtools_getbankname: The certificates cert_info structures extensionlist did not contain a bankname entry.\n",
      "certtools_getbankname: The bankname extension in the certificate could not be decoded.\n", out);
}

int getoriginator(X509* cert, std::string& out) {
  static constexpr ListLines kLines = {
      kNoOriginator, "certtools_getoriginator: The certificates cert_info structure did not contain any extensions.\n",
      "certtools_getoriginator: The certificates cert_info structures extensionlist is empty.\n"};
  return genericoctetextension(cert, "2.999.10.1.16.2.1", kLines,
                               "certtools_getoriginator: The certificates does not contain an originator extension.\n",
                               "certtools_getoriginator: The originator extension in the certificate could not be "
                               "decoded.\n",
                               out);
}

int get_merchant_name(const Session& s, std::string& out) {
  // Unlike the field readers, out is cleared first, so any failure leaves it empty.
  out.clear();
  X509* cert = nullptr;
  // The name comes from the signing certificate, whereas get_merchant_id reads the authentication
  // certificate.
  if (getsigncert(s, &cert) != kOk || cert == nullptr)
    return fail(kMerchantNoCert, "certtools_getmerchantname: The signer certificate could not be found.\n");
  std::string name;
  // Whatever code getcommonname gives is replaced by kMerchantNoName.
  if (getcommonname(cert, name) != kOk)
    return fail(kMerchantNoName, "certtools_getmerchantname: Unable to get merchant name.\n");
  out = std::move(name);
  return kOk;
}

int get_merchant_id(const Session& s, std::string& out) {
  out.clear();
  X509* cert = nullptr;
  if (getauthcert(s, &cert) != kOk || cert == nullptr)
    return fail(kMerchantNoCert, "certtools_getmerchantid: The signer certificate could not be found.\n");
  std::string serial, originator;
  // Short-circuit evaluation: the originator is not read when the serial number fails.
  if (getserialnumber(cert, serial) != kOk || getoriginator(cert, originator) != kOk)
    return fail(kMerchantNoId, "certtools_getmerchantid: Unable to get merchant id.\n");
  // For example, serial "1234" and originator "ABC" give "1234-ABC".
  out = serial + "-" + originator;
  return kOk;
}

}  // namespace zmr
