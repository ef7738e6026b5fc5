// Exported functions of transaction initialisation, authentication
// challenges and the secure channel.
#include <cstdlib>

#include "api/frame.h"
#include "services/challenges/challengesops.h"
#include "services/inittransaction/inittransactionops.h"
#include "services/verifytransaction/verifytransactionops.h"
#include "store/sessionstore.h"

using namespace zmr;

namespace {

// Turns a nullable C string into an optional view. Null means absent, while an empty string stays
// a present, empty text.
std::optional<std::string_view> optionaltextof(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string_view(text);
}

// Hands out both texts; whichever is set stays with the caller when the
// operation failed after making it.
int handoutpair(int rc, const std::string& first, char** firstout, const std::string& second, char** secondout) {
  // Only non-empty texts are handed out, and the second is tried only after the first copy
  // succeeded. Both outputs start null, so on a copy failure freeing both is harmless.
  int copied = first.empty() ? 0 : handout(first, firstout);
  if (copied == 0 && !second.empty()) copied = handout(second, secondout);
  if (copied != 0) {
    for (char** p : {firstout, secondout}) {
      std::free(*p);
      *p = nullptr;
    }
    // The operation's own failure takes precedence over a copy failure. A nonzero rc is returned
    // as is; with rc 0, the copy's code is returned.
    return rc != kOk ? rc : copied;
  }
  return rc;
}

}  // namespace

ZMR_EXPORT int zmr_inittransaction(int session, const char* enckey, const char* encdata, const char* encauth,
                                   const char* operation, const char* extra, char** response) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(enckey));
  ZMR_TRY(requiredtext(encdata));
  ZMR_TRY(requiredtext(encauth));
  ZMR_TRY(requiredtext(operation));
  ZMR_TRY(optionaltext(extra));
  ZMR_TRY(required(response));
  *response = nullptr;
  return guarded([&] {
    SessionRef s;
    // A closed number fails as the decryption it keeps from starting.
    if (int rc = usesession(session, s); rc != kOk)
      return fail(rc, {"inittransaction_inittransaction: "},
                  "An error occured trying to decrypt the transactiond data.\n");
    std::optional<std::string> answer;
    // optionaltextof keeps a null extra distinct from an empty one all the way to the service.
    ZMR_TRY(inittransaction(*s, enckey, encdata, encauth, operation, optionaltextof(extra), answer));
    return handout(answer, response);
  });
}

ZMR_EXPORT int zmr_verifytransactionrequest(int session, const char* enckey, const char* encdata, const char* encauth,
                                            const char* operation, const char* extra) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(enckey));
  ZMR_TRY(requiredtext(encdata));
  ZMR_TRY(requiredtext(encauth));
  ZMR_TRY(requiredtext(operation));
  ZMR_TRY(optionaltext(extra));
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    // Only the service's status is returned. This call writes nothing back to the caller.
    return verifytransactionrequest(*s, enckey, encdata, encauth, operation, optionaltextof(extra));
  });
}

ZMR_EXPORT int zmr_verifytransactionresponse(int session, char** response) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(response));
  *response = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::optional<std::string> answer;
    ZMR_TRY(verifytransactionresponse(*s, answer));
    return handout(answer, response);
  });
}

ZMR_EXPORT int zmr_authenticateserver(int session, char** signature, char** serverchallenge,
                                      const char* clientchallenge, const char* authheader, const char* prepareflag) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(signature));
  ZMR_TRY(required(serverchallenge));
  ZMR_TRY(requiredtext(clientchallenge));
  // authheader and prepareflag may be null; optionaltextof passes them to the service as absent
  // values.
  ZMR_TRY(optionaltext(authheader));
  ZMR_TRY(optionaltext(prepareflag));
  *signature = nullptr;
  *serverchallenge = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::string pkcs7, challenge;
    // The status is kept rather than tried at once. That way, texts the service made before
    // failing can still be handed out by handoutpair.
    int rc = authenticateserver(*s, pkcs7, challenge, clientchallenge, optionaltextof(authheader),
                                optionaltextof(prepareflag));
    return handoutpair(rc, pkcs7, signature, challenge, serverchallenge);
  });
}

ZMR_EXPORT int zmr_authenticateclient(int session, const char* clientpkcs7, const char* serverchallenge) {
  if (session < 0) return kBadArgument;
  // serverchallenge is checked before clientpkcs7, the reverse of the parameter order. A call with
  // both missing therefore reports the challenge's check.
  ZMR_TRY(requiredtext(serverchallenge));
  ZMR_TRY(requiredtext(clientpkcs7));
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    return authenticateclient(*s, clientpkcs7, serverchallenge);
  });
}

ZMR_EXPORT int zmr_createsecurechannel(int session, const char* pkcs7, char** signature, char** channel) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(pkcs7));
  ZMR_TRY(required(signature));
  ZMR_TRY(required(channel));
  *signature = nullptr;
  *channel = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::string sig, text;
    // This follows the same pattern as zmr_authenticateserver: the signature is handed out first,
    // then the channel text, and the service status is kept.
    int rc = createsecurechannel(*s, pkcs7, sig, text);
    return handoutpair(rc, sig, signature, text, channel);
  });
}
