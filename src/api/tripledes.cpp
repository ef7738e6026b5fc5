// Exported functions of two-key triple DES; the host knows them by names
// without the zmr_ prefix.
#include "api/frame.h"
#include "services/tripledes/tripledesops.h"
#include "store/sessionstore.h"

using namespace zmr;

using TripleDes = int (*)(const Session&, std::string_view, std::string_view, SecretString&);

// Runs the shared argument checks, clears out, then calls op on the open session and copies its
// SecretString result to the caller.
static int tripledesentry(TripleDes op, int session, const char* key, const char* input, char** out) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(key));
  ZMR_TRY(requiredtext(input));
  ZMR_TRY(required(out));
  *out = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    SecretString result;
    ZMR_TRY(op(*s, key, input, result));
    return handout(result, out);
  });
}

ZMR_EXPORT int symmetricencrypt(int session, const char* key, const char* plain, char** out) {
  // The zmr:: qualifier selects the service function; unqualified, the name would refer to this
  // exported function itself.
  return tripledesentry(zmr::symmetricencrypt, session, key, plain, out);
}
ZMR_EXPORT int symmetricdecrypt(int session, const char* key, const char* cipher, char** out) {
  return tripledesentry(zmr::symmetricdecrypt, session, key, cipher, out);
}
