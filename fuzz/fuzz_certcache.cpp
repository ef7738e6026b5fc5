// Arbitrary bytes as a PKCS#7 and as an OCSP basic response (and, when they
// are an OCSPResponse, its basic response) to the decodes that take their
// certificates from the thread's cache and to OpenSSL's plain decodes: both
// must accept or refuse alike, read as far, re-encode to the same bytes
// and carry the same certificates in the same order, also once the
// certificates are kept as a verification keeps them, so that the cached
// decode takes them from the cache.
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/setup.h"
#include "tools/certificates/certcache.h"
#include "tools/der/derreader.h"

namespace {

struct Outcome {
  bool accepted = false;
  long consumed = 0;
  std::string encoding;
  std::string certs;
  bool operator==(const Outcome&) const = default;
};

template <typename T>
Outcome outcome(T* value, const unsigned char* start, const unsigned char* p, int (*encode)(const T*, unsigned char**),
                const STACK_OF(X509) * list, void (*release)(T*)) {
  Outcome o;
  o.accepted = value != nullptr;
  o.consumed = static_cast<long>(p - start);
  if (value == nullptr) return o;
  unsigned char* out = nullptr;
  int n = encode(value, &out);
  if (n > 0) o.encoding.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  o.certs = list == nullptr ? "none;" : "stack;";
  for (int i = 0; i < sk_X509_num(list); ++i) {
    out = nullptr;
    n = i2d_X509(sk_X509_value(list, i), &out);
    if (n > 0) o.certs.append(reinterpret_cast<char*>(out), static_cast<size_t>(n)).push_back(';');
    OPENSSL_free(out);
  }
  release(value);
  return o;
}

const STACK_OF(X509) * pkcs7certs(PKCS7* p7) {
  return p7 != nullptr && PKCS7_type_is_signed(p7) && p7->d.sign != nullptr ? p7->d.sign->cert : nullptr;
}

const STACK_OF(X509) * basiccerts(OCSP_BASICRESP* basic) {
  return basic != nullptr ? OCSP_resp_get0_certs(basic) : nullptr;
}

// The cached decode against the plain one, before and after keeping what
// it carries.
template <typename T>
void compare(const unsigned char* data, long size, T* (*plaind2i)(T**, const unsigned char**, long),
             T* (*cachedd2i)(const unsigned char**, long), int (*encode)(const T*, unsigned char**),
             const STACK_OF(X509) * (*certs)(T*), void (*release)(T*)) {
  const unsigned char* p = data;
  T* plain = plaind2i(nullptr, &p, size);
  Outcome a = outcome(plain, data, p, encode, certs(plain), release);
  ERR_clear_error();
  for (int round = 0; round < 2; ++round) {
    p = data;
    T* cached = cachedd2i(&p, size);
    if (round == 0) zmr::keepverified(certs(cached), certs(cached));
    Outcome b = outcome(cached, data, p, encode, certs(cached), release);
    ERR_clear_error();
    if (!(a == b)) std::abort();
  }
}

void comparepkcs7(const unsigned char* data, long size) {
  compare<PKCS7>(data, size, d2i_PKCS7, zmr::d2ipkcs7, i2d_PKCS7, pkcs7certs, PKCS7_free);
}

void comparebasic(const unsigned char* data, long size) {
  compare<OCSP_BASICRESP>(data, size, d2i_OCSP_BASICRESP, zmr::d2iocspbasic, i2d_OCSP_BASICRESP, basiccerts,
                          OCSP_BASICRESP_free);
}

// The response octets of an OCSPResponse's responseBytes, as far as they
// can be found.
std::string_view responseoctets(std::string_view in) {
  zmr::DerElement outer, status, tagged, bytes, oid, value;
  if (!zmr::readderelement(in, outer)) return {};
  std::string_view body = outer.content;
  if (!zmr::readderelement(body, status) || !zmr::readderelement(body, tagged)) return {};
  std::string_view inner = tagged.content;
  if (!zmr::readderelement(inner, bytes)) return {};
  std::string_view fields = bytes.content;
  if (!zmr::readderelement(fields, oid) || !zmr::readderelement(fields, value)) return {};
  return value.content;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zmr::initstructures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  comparepkcs7(data, static_cast<long>(size));
  comparebasic(data, static_cast<long>(size));
  std::string_view octets = responseoctets({reinterpret_cast<const char*>(data), size});
  if (!octets.empty())
    comparebasic(reinterpret_cast<const unsigned char*>(octets.data()), static_cast<long>(octets.size()));
  return 0;
}
