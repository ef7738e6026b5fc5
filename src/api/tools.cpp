// Exported functions of hashing, random, base64, text and version, zmr_free,
// and the two host-visible triple-DES functions.
#include "api/frame.h"
#include "misc/status.h"
#include "services/items/itemsops.h"
#include "store/sessionstore.h"

using namespace zmr;

// Releases buffers that the exported functions here hand out. A null pointer is refused with the
// check's code instead of being passed to std::free.
ZMR_EXPORT int zmr_free(void* pointer) {
  ZMR_TRY(required(pointer));
  std::free(pointer);
  return 0;
}

ZMR_EXPORT int zmr_getversioninfo(char** out) {
  ZMR_TRY(required(out));
  *out = nullptr;
  // The caller's pointer is set to null only after every argument check has passed. From then on,
  // any failure inside the guarded call leaves a null pointer rather than a stale one.
  return guarded([&] {
    std::string text;
    ZMR_TRY(getversioninfo(text));
    return handout(text, out);
  });
}

ZMR_EXPORT int zmr_hashdata(int session, char** out, int algorithm, const char* data) {
  // Checks run in this order and the first failure decides the code: a negative session, a null
  // out, a negative algorithm, then missing data text.
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(out));
  if (algorithm < 0) return kBadArgument;
  std::string_view text;
  ZMR_TRY(requiredtext(data, text));
  // The algorithm number indexes this table: 0 selects sha1, 1 md5 and 2 sha256. A negative number
  // is a bad argument, while 3 or more returns kBadAlgorithm.
  static const char* const names[] = {"sha1", "md5", "sha256"};
  if (algorithm > 2) return kBadAlgorithm;
  *out = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::string digest;
    ZMR_TRY(hashdata(*s, digest, names[algorithm], text));
    return handout(digest, out);
  });
}

ZMR_EXPORT int zmr_getrandom(int session, char** out, uint64_t count) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(out));
  *out = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    SecretString text;
    // The random text stays in a SecretString, the type these files use for secret material, until
    // handout copies it to the caller.
    ZMR_TRY(getrandom(*s, text, count));
    return handout(text, out);
  });
}

ZMR_EXPORT int zmr_base64encode(int session, const unsigned char* data, uint64_t length, char** out) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(data));
  ZMR_TRY(required(out));
  *out = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::string text;
    ZMR_TRY(base64encode(*s, data, length, text));
    return handout(text, out);
  });
}

ZMR_EXPORT int zmr_base64decode(int session, const char* text, unsigned char** out, uint64_t* length) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(text));
  ZMR_TRY(required(out));
  ZMR_TRY(required(length));
  *out = nullptr;
  *length = 0;
  // Both outputs are reset before the work, so a failed decode leaves the caller a null buffer and
  // a length of 0.
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::vector<unsigned char> bytes;
    ZMR_TRY(base64decode(*s, text, bytes));
    // The byte count is handed back through length, separate from the buffer, because decoded
    // bytes may contain zeros.
    return handout(bytes, out, length);
  });
}

ZMR_EXPORT int zmr_removecrlf(int session, const char* text, char** out) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(text));
  ZMR_TRY(required(out));
  *out = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::string result;
    ZMR_TRY(removecrlf(*s, text, result));
    return handout(result, out);
  });
}

using TripleDes = int (*)(const Session&, std::string_view, std::string_view, SecretString&);

// Holds the argument checks and hand-out shared by the two triple-DES entries. op is the zmr
// service that does the work, so the two entries differ only in the op they pass.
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
  // The zmr:: qualifier is needed here, because the unqualified name inside this function would
  // mean the exported function itself.
  return tripledesentry(zmr::symmetricencrypt, session, key, plain, out);
}
ZMR_EXPORT int symmetricdecrypt(int session, const char* key, const char* cipher, char** out) {
  return tripledesentry(zmr::symmetricdecrypt, session, key, cipher, out);
}
