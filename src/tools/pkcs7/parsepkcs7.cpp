/*
 * Turns DER, or base64 text, into a PKCS#7 ContentInfo. parsepkcs7 accepts only an encoding that
 * fills the buffer exactly, and decodepkcs7 adds base64 decoding and the caller's error lines in
 * front of it.
 */
#include "tools/pkcs7/parsepkcs7.h"

#include <climits>

#include "misc/status.h"
#include "store/threadstore.h"
#include "tools/certificates/certcache.h"
#include "tools/codecs/base64.h"

namespace zmr {

bool parsepkcs7(const unsigned char* der, size_t length, Pkcs7Ptr& out) {
  // Resetting first means out never keeps an earlier PKCS#7 after a failure.
  out.reset();
  // The parser takes a long length, so a larger buffer is refused instead of being truncated.
  if (der == nullptr || length == 0 || length > LONG_MAX) return false;
  const unsigned char* p = der;
  Pkcs7Ptr p7(d2ipkcs7(&p, static_cast<long>(length)));
  // Trailing bytes are not part of any signature: refuse them.
  if (!p7 || p != der + length) return false;
  out = std::move(p7);
  return true;
}

int decodepkcs7(std::string_view pkcs7base64, Pkcs7Ptr& out, std::string_view decodeline, int parsecode,
                std::string_view parseline) {
  std::vector<unsigned char> der;
  int rc = decodebase64(pkcs7base64, der);
  if (rc != kOk) return fail(rc, decodeline);
  // Here out is either the parsed PKCS#7 or empty.
  if (!parsepkcs7(der.data(), der.size(), out)) return fail(parsecode, parseline);
  return 0;
}

}  // namespace zmr
