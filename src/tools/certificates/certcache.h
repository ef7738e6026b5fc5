// Certificates decoded once per thread, and the decodes of PKCS#7 and OCSP
// basic responses that take the certificates they carry from there.
//
// With OpenSSL 3.0 every certificate decode sends its public key through the
// default library context's decoders, under that context's shared locks;
// the certificates a server sees are mostly the same ones (the CA's in every
// client signature, the responder's in every OCSP answer). Each thread keeps
// the last kCertCacheEntries certificates that a verification accepted,
// keyed by the SHA-256 of their DER, the least recently used replaced: no
// lock, nothing shared on the lookup. A decode takes what the cache holds
// but keeps nothing: it runs before any check, on whatever a caller sent,
// and a certificate made of many small parts holds far more decoded than
// its DER. Only the certificates of a chain the trust store accepted, once
// the whole signature or answer verified, are kept (keepverified): a
// refused PKCS#7 or answer leaves nothing behind. Entries are decoded in the
// default context, never changed once cached, and handed out with a
// reference of their own, so they may outlive the call and move to other
// threads. Certificates of more than kCertCacheMaxDer bytes are not kept. A
// thread's cache is freed with its store at the thread's end. Memory, with
// glibc's block headers (mallinfo2 around the verifications that keep
// them): the scheme's RSA-2048 certificates of 0.9 to 1 KB hold some 7 KB
// each, so a thread keeps some 50 KB. The bound is kCertCacheEntries
// certificates of kCertCacheMaxDer bytes, and what OpenSSL keeps decoded
// of a certificate made of many tiny parts is far more than its DER: 16 KiB
// of 7,680 empty dNSNames hold 840 KB (51 times), of 5,120 one-letter ones
// 570 KB (35 times), so a thread can keep 6.7 MB and 32 threads 215 MB.
// Only certificates under a CA of the trust store get that far.
#pragma once

#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string_view>

#include "misc/ossl.h"

namespace zmr {

inline constexpr int kCertCacheEntries = 8;
inline constexpr size_t kCertCacheMaxDer = 16 * 1024;

// The certificate whose DER is exactly der, as d2i_X509 makes it: the
// cached one, or else a fresh decode, which is not kept. Null when d2i_X509
// refuses der or leaves bytes over.
X509Ptr cachedcertificate(std::string_view der);

// Keeps in the calling thread's cache, each with a reference of its own,
// those of carried that chain holds too (the same object or one of the same
// content): called with what a PKCS#7 or OCSP answer carried and the chain
// the trust store accepted, once the whole verification has succeeded.
// Certificates already cached stay (used last), as do those of more than
// kCertCacheMaxDer bytes and those not read soundly. Failures (no memory)
// keep nothing and are not reported.
void keepverified(const STACK_OF(X509) * carried, const STACK_OF(X509) * chain);

// Keeps those of carried that the trust store holds byte for byte (a CA
// sent along with a signature), for the calls that ask about a certificate
// without verifying a chain: what the merchant's own store holds is no
// client's to choose, so it bounds what is kept. As keepverified otherwise.
void keeptrusted(const STACK_OF(X509) * carried, X509_STORE* store);

// How many certificates the calling thread's cache holds, for tests.
int certcachesize();

// Whether cert's key, extensions and signature information read soundly
// (reading them, once for the object's life, if not yet done): false also
// for a certificate that reads so by nature (a key of an unknown type, an
// invalid extension). The errors it raises are taken out again.
bool soundlyread(X509* cert);

// d2i_PKCS7 and d2i_OCSP_BASICRESP to the letter (what they accept and
// refuse, the result, *in moved past what was read, the error queue), the
// certificates of a plain DER SignedData or basic response that the cache
// holds taken from it, the others decoded afresh and not kept. Anything else
// (BER, another shape, trailing bytes, a broken certificate, a failed
// allocation) goes through the plain decode of the whole input.
PKCS7* d2ipkcs7(const unsigned char** in, long length);
OCSP_BASICRESP* d2iocspbasic(const unsigned char** in, long length);

}  // namespace zmr
