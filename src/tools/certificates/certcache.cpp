// The one-shot SHA256() of OpenSSL 3.0 fetches its digest from the default
// library context, under the locks this cache is there to avoid; the
// low-level functions hash directly.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tools/certificates/certcache.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "store/threadstore.h"
#include "tools/der/derbuilder.h"
#include "tools/der/derreader.h"

namespace zmr {
namespace {

struct CertCache {
  struct Entry {
    unsigned char key[SHA256_DIGEST_LENGTH];
    X509* cert = nullptr;
    uint64_t used = 0;  // clock of the last hand-out; 0 for a free entry
  };
  Entry entries[kCertCacheEntries];
  uint64_t clock = 0;

  CertCache() = default;
  CertCache(const CertCache&) = delete;
  CertCache& operator=(const CertCache&) = delete;
  ~CertCache() {
    for (Entry& e : entries) X509_free(e.cert);
  }
};

void releasecache(void* v) { delete static_cast<CertCache*>(v); }

// The calling thread's cache, made on first use; null when it cannot be.
CertCache* threadcache() {
  ThreadSlot* slot = certcacheslot();
  if (slot == nullptr) return nullptr;
  if (slot->value == nullptr) {
    auto* cache = new (std::nothrow) CertCache;
    if (cache == nullptr) return nullptr;
    slot->value = cache;
    slot->release = releasecache;
  }
  return static_cast<CertCache*>(slot->value);
}

bool sha256(std::string_view der, unsigned char* out) {
  SHA256_CTX ctx;
  return SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, der.data(), der.size()) == 1 && SHA256_Final(out, &ctx) == 1;
}

// What d2i makes of exactly der; null when it refuses der or leaves bytes
// over.
template <typename Ptr, typename T>
Ptr wholed2i(std::string_view der, T* (*d2i)(T**, const unsigned char**, long)) {
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  Ptr out(d2i(nullptr, &p, static_cast<long>(der.size())));
  if (!out || p != start + der.size()) return nullptr;
  return out;
}

X509Ptr decodecertificate(std::string_view der) { return wholed2i<X509Ptr>(der, d2i_X509); }

std::string_view view(const unsigned char* der, long length) {
  return {reinterpret_cast<const char*>(der), static_cast<size_t>(length)};
}

bool issequence(const DerElement& e) {
  return e.xclass == V_ASN1_UNIVERSAL && e.tag == V_ASN1_SEQUENCE && e.constructed;
}

// One step down the encoding: the element at index among the content of
// the one above, constructed and of this class and number.
struct Step {
  int index;
  int xclass;
  int tag;
};

// Where a structure keeps its certificates: the steps from its outer
// SEQUENCE down to the field that holds them, and whether that field holds
// them inside one SEQUENCE OF (EXPLICIT) or as its own content (IMPLICIT).
struct CertificatesAt {
  std::span<const Step> path;
  bool wrapped;
};

// ContentInfo: content [0] EXPLICIT SignedData, whose fourth field is
// certificates [0] IMPLICIT SET OF Certificate.
constexpr Step kPkcs7Path[] = {
    {1, V_ASN1_CONTEXT_SPECIFIC, 0}, {0, V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE}, {3, V_ASN1_CONTEXT_SPECIFIC, 0}};
constexpr CertificatesAt kPkcs7Certificates{kPkcs7Path, false};
// BasicOCSPResponse: its fourth field is certs [0] EXPLICIT SEQUENCE OF
// Certificate.
constexpr Step kBasicPath[] = {{3, V_ASN1_CONTEXT_SPECIFIC, 0}};
constexpr CertificatesAt kBasicCertificates{kBasicPath, true};

// The certificates a field holds, each a definite-length SEQUENCE; false
// for anything else, and for none: an empty list is left to the plain
// decode, which alone knows whether it makes an empty stack of it.
bool certificatesof(const DerElement& field, bool wrapped, std::vector<std::string_view>& out) {
  std::string_view list = field.content;
  if (wrapped) {
    DerElement sequence;
    if (!readderelement(list, sequence) || !list.empty() || !issequence(sequence)) return false;
    list = sequence.content;
  }
  if (list.empty()) return false;
  while (!list.empty()) {
    DerElement cert;
    if (!readderelement(list, cert) || !issequence(cert)) return false;
    out.push_back(cert.whole);
  }
  return true;
}

// element again, into b, without the field at the end of path, whose
// certificates go to certs; everything else stays as it was, so that the
// plain decode reads the rest exactly as in the whole. false when element
// is not of that shape. Every element written here has a tag number below
// 31 (the outer SEQUENCE and the steps), so one identifier octet holds it.
bool withoutcertificates(DerBuilder& b, const DerElement& element, std::span<const Step> path, bool wrapped,
                         std::vector<std::string_view>& certs) {
  std::string_view after = element.content;
  DerElement child;
  for (int i = 0; i <= path.front().index; ++i)
    if (!readderelement(after, child)) return false;
  if (!child.constructed || child.xclass != path.front().xclass || child.tag != path.front().tag) return false;
  std::string_view before = element.content.substr(0, static_cast<size_t>(child.whole.data() - element.content.data()));
  deropen(b, static_cast<unsigned char>(element.xclass | V_ASN1_CONSTRUCTED | element.tag));
  derraw(b, derbytes(before));
  if (path.size() > 1) {
    if (!withoutcertificates(b, child, path.subspan(1), wrapped, certs)) return false;
  } else if (!certificatesof(child, wrapped, certs)) {
    return false;
  }
  derraw(b, derbytes(after));
  return derclose(b);
}

// A DER structure that fills der taken apart: its DER without the field
// that holds its certificates, and the certificates. false when der is not
// of that shape or carries no certificates.
bool splitcertificates(std::string_view der, const CertificatesAt& at, std::string& stripped,
                       std::vector<std::string_view>& certs) {
  DerElement outer;
  if (!readderelement(der, outer) || !der.empty() || !issequence(outer)) return false;
  DerBuilder b;
  derreserve(b, outer.whole.size());  // the stripped form is never longer
  if (!withoutcertificates(b, outer, at.path, at.wrapped, certs)) return false;
  return derfinish(b, stripped);
}

// The certificates from the cache (or decoded afresh) into a new stack, in
// order; null when one is refused or memory is short.
X509StackPtr cachedstack(const std::vector<std::string_view>& ders) {
  X509StackPtr stack(sk_X509_new_reserve(nullptr, static_cast<int>(ders.size())));
  if (!stack) return nullptr;
  for (std::string_view der : ders) {
    X509Ptr cert = cachedcertificate(der);
    if (!cert || sk_X509_push(stack.get(), cert.get()) <= 0) return nullptr;
    cert.release();
  }
  return stack;
}

// In both, a second certificates field would have been read as the first
// in the stripped form: then the fast decode gives up.
PKCS7* fastpkcs7(const unsigned char* der, long length) {
  std::string stripped;
  std::vector<std::string_view> certs;
  if (!splitcertificates(view(der, length), kPkcs7Certificates, stripped, certs)) return nullptr;
  Pkcs7Ptr p7 = wholed2i<Pkcs7Ptr>(stripped, d2i_PKCS7);
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->cert != nullptr) return nullptr;
  X509StackPtr stack = cachedstack(certs);
  if (!stack) return nullptr;
  p7->d.sign->cert = stack.release();
  return p7.release();
}

OCSP_BASICRESP* fastbasic(const unsigned char* der, long length) {
  std::string stripped;
  std::vector<std::string_view> certs;
  if (!splitcertificates(view(der, length), kBasicCertificates, stripped, certs)) return nullptr;
  OcspBasicRespPtr basic = wholed2i<OcspBasicRespPtr>(stripped, d2i_OCSP_BASICRESP);
  if (!basic || OCSP_resp_get0_certs(basic.get()) != nullptr) return nullptr;
  X509StackPtr stack = cachedstack(certs);
  if (!stack) return nullptr;
  for (int i = 0; i < sk_X509_num(stack.get()); ++i)
    if (OCSP_basic_add1_cert(basic.get(), sk_X509_value(stack.get(), i)) != 1) return nullptr;
  return basic.release();
}

// The fast decode, or else the plain one of the whole input; what the fast
// one left in the error queue is taken out again.
template <typename T>
T* decode(const unsigned char** in, long length, T* (*fast)(const unsigned char*, long),
          T* (*plain)(T**, const unsigned char**, long)) {
  if (in != nullptr && *in != nullptr && length > 0) {
    ERR_set_mark();
    T* out = nullptr;
    try {
      out = fast(*in, length);
    } catch (const std::bad_alloc&) {
      out = nullptr;
    }
    if (out != nullptr) {
      ERR_clear_last_mark();
      *in += length;
      return out;
    }
    ERR_pop_to_mark();
  }
  return plain(nullptr, in, length);
}

// cert into the cache, unless it is there already (the same object, or
// another of the same DER: that one stays, now used last), too long, or not
// read soundly. A failure to encode or hash leaves the cache as it was.
void keep(CertCache& cache, X509* cert) {
  for (CertCache::Entry& e : cache.entries) {
    if (e.cert == cert) {
      e.used = ++cache.clock;
      return;
    }
  }
  unsigned char* raw = nullptr;
  int n = i2d_X509(cert, &raw);
  OsslMemoryPtr<unsigned char> der(raw);
  unsigned char key[SHA256_DIGEST_LENGTH];
  if (n <= 0 || static_cast<size_t>(n) > kCertCacheMaxDer ||
      !sha256({reinterpret_cast<const char*>(raw), static_cast<size_t>(n)}, key))
    return;
  CertCache::Entry* oldest = &cache.entries[0];
  for (CertCache::Entry& e : cache.entries) {
    if (e.cert != nullptr && std::memcmp(e.key, key, sizeof key) == 0) {
      e.used = ++cache.clock;
      return;
    }
    if (e.used < oldest->used) oldest = &e;
  }
  if (!soundlyread(cert) || X509_up_ref(cert) != 1) return;
  X509_free(oldest->cert);
  oldest->cert = cert;
  std::memcpy(oldest->key, key, sizeof key);
  oldest->used = ++cache.clock;
}

}  // namespace

// OpenSSL decodes a certificate's key and reads its extensions once and
// keeps what it got, also what an allocation failure spoilt (a key left
// undecoded or of size 0, an extension read as invalid, for the object's
// life): only a certificate read soundly is kept for later calls. Whether
// it is self-issued and self-signed is kept without a trace of a failure
// (a name comparison or key type check that could not allocate reads as
// "no"): a second look, which OpenSSL makes afresh, must agree.
bool soundlyread(X509* cert) {
  ERR_set_mark();
  EVP_PKEY* key = X509_get0_pubkey(cert);
  bool sound =
      key != nullptr && EVP_PKEY_get_bits(key) > 0 && EVP_PKEY_get_size(key) > 0 &&
      X509_check_purpose(cert, -1, 0) == 1 &&
      (X509_get_extension_flags(cert) & (EXFLAG_INVALID | EXFLAG_NO_FINGERPRINT | EXFLAG_INVALID_POLICY)) == 0 &&
      X509_get_signature_info(cert, nullptr, nullptr, nullptr, nullptr) == 1;
  if (sound && (X509_get_extension_flags(cert) & EXFLAG_SI) == 0)
    sound = X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != 0;
  if (sound && (X509_get_extension_flags(cert) & EXFLAG_SS) == 0) sound = X509_check_issued(cert, cert) != X509_V_OK;
  ERR_pop_to_mark();
  return sound;
}

X509Ptr cachedcertificate(std::string_view der) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  CertCache* cache = der.size() <= kCertCacheMaxDer ? threadcache() : nullptr;
  if (cache == nullptr || !sha256(der, key)) return decodecertificate(der);
  for (CertCache::Entry& e : cache->entries) {
    if (e.cert != nullptr && std::memcmp(e.key, key, sizeof key) == 0) {
      e.used = ++cache->clock;
      X509_up_ref(e.cert);
      return X509Ptr(e.cert);
    }
  }
  return decodecertificate(der);
}

void keepverified(const STACK_OF(X509) * carried, const STACK_OF(X509) * chain) {
  ERR_set_mark();
  CertCache* cache = nullptr;
  for (int i = 0; i < sk_X509_num(carried); ++i) {
    X509* cert = sk_X509_value(carried, i);
    bool verified = false;
    for (int j = 0; j < sk_X509_num(chain) && !verified; ++j) verified = X509_cmp(cert, sk_X509_value(chain, j)) == 0;
    if (!verified || (cache == nullptr && (cache = threadcache()) == nullptr)) continue;
    keep(*cache, cert);
  }
  ERR_pop_to_mark();
}

void keeptrusted(const STACK_OF(X509) * carried, X509_STORE* store) {
  if (sk_X509_num(carried) <= 0 || store == nullptr) return;
  ERR_set_mark();
  X509StackPtr anchors(X509_STORE_get1_all_certs(store));
  ERR_pop_to_mark();
  keepverified(carried, anchors.get());
}

int certcachesize() {
  ThreadSlot* slot = certcacheslot();
  if (slot == nullptr || slot->value == nullptr) return 0;
  int held = 0;
  for (const CertCache::Entry& e : static_cast<CertCache*>(slot->value)->entries) held += e.cert != nullptr ? 1 : 0;
  return held;
}

PKCS7* d2ipkcs7(const unsigned char** in, long length) { return decode(in, length, fastpkcs7, d2i_PKCS7); }

OCSP_BASICRESP* d2iocspbasic(const unsigned char** in, long length) {
  return decode(in, length, fastbasic, d2i_OCSP_BASICRESP);
}

}  // namespace zmr
