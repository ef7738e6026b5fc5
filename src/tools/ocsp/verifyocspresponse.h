// The verification of a validation-authority OCSP answer.
//
// Objects passed in belong to the caller and are only read. Nothing here
// takes a lock: the check verifies against the session's own trust store,
// which OpenSSL lets many threads use at once.
#pragma once

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstdint>

namespace zmr {

struct Session;

// The validation authority's responder policy.
inline constexpr const char* kResponderPolicy = "2.999.10.1.16.1.5.1";

// The certificate an answer must speak about. With cert, a single response
// matches when its CertID holds the certificate's serial number and the
// hash of its issuer's name, and, when issuer is given, the hash of the
// issuer's key. Without cert, serial alone is matched. Serials compare as
// integers of any length.
struct OcspSubject {
  X509* cert = nullptr;
  X509* issuer = nullptr;
  const ASN1_INTEGER* serial = nullptr;
};

// How the answer's time is judged.
enum class OcspTime {
  live = 0,    // just received: current now, chain verified now
  stored = 1,  // kept with a signature: judged at its producedAt
};

inline constexpr int64_t kOcspLeewaySeconds = 300;
inline constexpr int64_t kOcspMaxAgeSeconds = 3600;  // for answers without nextUpdate

// An answer that is not current at the time it is judged by: thisUpdate
// later than that time plus the leeway; nextUpdate earlier than that time
// minus the leeway (or earlier than thisUpdate); without nextUpdate,
// thisUpdate older than kOcspMaxAgeSeconds; or times that cannot be read.

// 0 when the basic response is an acceptable answer of the validation
// authority about subject, and then *single (when given) is the matched
// single response, owned by basic; its status is the answer. Checked: the
// nonce against request (when given; only two different nonces fail), the
// responder certificate named by the response's responder ID among the
// response's certificates, the single response matching subject, the
// responder's key usages digitalSignature and nonRepudiation and its policy
// kResponderPolicy exactly, the response signature with that very
// certificate, the responder's chain against the session's trust store
// (with the response's certificates as untrusted intermediates when
// useresponsecerts is non-zero), and the answer's currency (timemode).
// 13009 nonce, 13011 no responder certificate, 13010 no matching single
// response, 6002 usage, 6001 policy, 2026 no trust store, 13023
// signature, 13030/13032 store context, 13031 chain, kOcspNotCurrent;
// 33002 without basic or subject, or for another timemode.
int verifyocspresponse(const Session& s, OCSP_REQUEST* request, OCSP_BASICRESP* basic, const OcspSubject& subject,
                       int useresponsecerts, OcspTime timemode, OCSP_SINGLERESP** single);

}  // namespace zmr
