// Exported functions of the mobile channel and of merchant references.
#include "api/frame.h"
#include "services/mobile/mobileops.h"
#include "store/sessionstore.h"

using namespace zmr;

// The reference is handed out only when requestmobileaction succeeds; otherwise it stays null.
ZMR_EXPORT int zmr_requestmobileaction(int session, char** reference) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(reference));
  *reference = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::string result;
    ZMR_TRY(requestmobileaction(*s, result));
    return handout(result, reference);
  });
}

// The reference text is checked before the out-pointer, so a null reference gives 33002 before
// status is looked at.
ZMR_EXPORT int zmr_requestmobilestatus(int session, const char* reference, char** status) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(reference));
  ZMR_TRY(required(status));
  *status = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::string result;
    ZMR_TRY(requestmobilestatus(*s, reference, result));
    return handout(result, status);
  });
}

// Both texts must be readable to their NUL before the session is looked up.
ZMR_EXPORT int zmr_pushsms(int session, const char* reference, const char* text) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(reference));
  ZMR_TRY(requiredtext(text));
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    return pushsms(*s, reference, text);
  });
}

ZMR_EXPORT int zmr_generatemerchantreference(int session, const char* locale, char** reference) {
  if (session < 0) return kBadArgument;
  // The out pointer is only probed, and before the locale.
  ZMR_TRY(probe(reference));
  ZMR_TRY(requiredtext(locale));
  *reference = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::string result;
    ZMR_TRY(generatemerchantreference(*s, locale, result));
    return handout(result, reference);
  });
}
