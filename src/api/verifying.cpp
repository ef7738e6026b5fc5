// Exported functions of verification, signer information and decryption
// with the central verifier key.
#include <iterator>

#include "api/frame.h"
#include "misc/status.h"
#include "services/items/itemsops.h"
#include "services/verifying/decrypting.h"
#include "services/verifying/verifyingops.h"
#include "tools/certificates/certchecks.h"
#include "tools/pkcs7/pkcs7signatureverify.h"

using namespace zmr;

ZMR_EXPORT int zmr_verifydata(int session, const char* pkcs7, const unsigned char* data, uint64_t length) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(pkcs7));
  ZMR_TRY(required(data));
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    static constexpr int usages[] = {kUsageSigning};
    // The data is checked as signed content, against the signing usage alone, with the policy
    // chain check. The count 1 is the number of entries in usages.
    return verifydata(*s, pkcs7, data, length, DataIs::content, usages, 1, ChainCheck::policy);
  });
}

ZMR_EXPORT int zmr_hashverifydata(int session, const char* pkcs7, const char* hash, int selector) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(pkcs7));
  ZMR_TRY(requiredtext(hash));
  if (selector < 0) return kBadArgument;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::vector<unsigned char> digest;
    // The hash arrives as base64 text and is decoded first. A decode failure ends the call before
    // any verification starts.
    ZMR_TRY(base64decode(*s, hash, digest));
    // Any nonzero selector selects authentication usage and zero selects signing, so a selector of
    // 2 acts like 1.
    const int usages[] = {selector != 0 ? kUsageAuthentication : kUsageSigning};
    return verifydata(*s, pkcs7, digest.data(), digest.size(), DataIs::digest, usages, 1, ChainCheck::policy);
  });
}

ZMR_EXPORT int zmr_getpkcs7info(int session, const char* pkcs7, int item, char** text) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(pkcs7));
  if (item < 0) return kBadArgument;
  ZMR_TRY(required(text));
  // item must index kPkcs7Items. A negative item gives kBadArgument, and one at or past the
  // table's end gives kBadPkcs7Item.
  if (static_cast<size_t>(item) >= std::size(kPkcs7Items)) return kBadPkcs7Item;
  *text = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::string value;
    ZMR_TRY(getpkcs7info(*s, pkcs7, kPkcs7Items[item], value));
    return handout(value, text);
  });
}

// Every node of the list and the texts the listing reads: its pkcs7 (a
// missing one is the listing's own 33002) and its next.
static int checksigners(const signatures* list) {
  for (const signatures* node = list; node != nullptr; node = node->next) {
    ZMR_TRY(optionaltext(node->pkcs7));
    // The link is checked before the loop follows it to the next node.
    ZMR_TRY(optional(node->next));
  }
  return kOk;
}

ZMR_EXPORT int zmr_getsigners(int session, const signatures* list, char** text) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(list));
  // The whole list is checked before text is touched, so a bad node leaves the caller's pointer as
  // it was.
  ZMR_TRY(checksigners(list));
  ZMR_TRY(required(text));
  *text = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::optional<std::string> value;
    ZMR_TRY(getsigners(*s, list, value));
    return handout(value, text);
  });
}

ZMR_EXPORT int zmr_assymetricdecrypt(int session, const char* keyfile, const char* password, const char* input,
                                     char** output) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(probetext(keyfile));
  ZMR_TRY(probetext(password));
  ZMR_TRY(probetext(input));
  ZMR_TRY(probe(output));
  *output = nullptr;
  return guarded([&] {
    // The recent error goes first, even when the session is not open.
    std::optional<std::string> discarded;
    // The error text is read into a local and dropped; only a failure to read it stops the call.
    ZMR_TRY(getlasterror(discarded));
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    SecretString plain;
    ZMR_TRY(assymetricdecrypt(*s, keyfile, password, input, plain));
    return handout(plain, output);
  });
}
