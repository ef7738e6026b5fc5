// Exported functions of the recent error, info items, documents, hashing,
// random, base64, text and version, and zmr_free.
#include <openssl/crypto.h>

#include "api/frame.h"
#include "services/items/itemsops.h"
#include "store/sessionstore.h"

using namespace zmr;

// The out-pointer is checked and cleared before the guarded body runs, so any code returned before
// handout stores a copy leaves the caller's variable null.
ZMR_EXPORT int zmr_getrecenterror(int /*session*/, char** out) {
  // The number is not looked at: the text of a failed opening, whose
  // number is no longer open, must still be readable.
  ZMR_TRY(required(out));
  *out = nullptr;
  return guarded([&] {
    std::optional<std::string> text;
    int rc = getrecenterror(text);  // 33001 comes with the lines kept
    // A failed copy returns its own code in place of the one getrecenterror gave.
    ZMR_TRY(handout(text, out));
    return rc;
  });
}

// Both texts are checked before the session is looked up, so an unreadable key gives 33003 even
// for a session number that is not open.
ZMR_EXPORT int zmr_setinfoitem(int session, const char* key, const char* value) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(key));
  ZMR_TRY(requiredtext(value));
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    return setinfoitem(*s, key, value);
  });
}

// Shared by zmr_getinfoitem and zmr_getreportdata, which read the same items through getinfoitem.
// Checks run session, key, out-pointer: session -1 with a null key gives 33002 from the first
// test, while a null out with an unreadable key gives 33003 from the key.
static int getitem(int session, const char* key, char** out) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(key));
  ZMR_TRY(required(out));
  *out = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::string value;
    int rc = getinfoitem(*s, key, value);
    // The copy is made only after a successful lookup; a lookup failure keeps its code and leaves
    // *out null, and a failed copy's code replaces kOk.
    if (rc == kOk) rc = handout(value, out);
    // Items may hold secrets (the transaction's base key): the caller's copy
    // is the only one left behind.
    OPENSSL_cleanse(value.data(), value.size());
    return rc;
  });
}

ZMR_EXPORT int zmr_getinfoitem(int session, const char* key, char** out) { return getitem(session, key, out); }
ZMR_EXPORT int zmr_getreportdata(int session, const char* key, char** out) { return getitem(session, key, out); }

// Only the sign of the number is checked here; a number that is not open is reported by usesession
// inside the guarded body.
ZMR_EXPORT int zmr_removeinfoitems(int session) {
  if (session < 0) return kBadArgument;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    return removeinfoitems(*s);
  });
}

// Type is 0 for text, 1 for XML and 2 for PDF, as the three callers pass it. Only type 1 checks
// the XSL; the other two callers pass a null XSL.
static int adddoc(int session, const char* content, const char* xsl, int type, const char* description) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(content));
  if (type == 1) ZMR_TRY(requiredtext(xsl));
  ZMR_TRY(requiredtext(description));
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    // A null XSL becomes an empty text, so adddocument always receives a string; for type 1 the
    // XSL has already passed requiredtext and is never null here.
    return adddocument(*s, content, xsl != nullptr ? xsl : "", type, description);
  });
}

ZMR_EXPORT int zmr_adddocumenttext(int session, const char* text, const char* description) {
  return adddoc(session, text, nullptr, 0, description);
}
ZMR_EXPORT int zmr_adddocumentxml(int session, const char* xml, const char* xsl, const char* description) {
  return adddoc(session, xml, xsl, 1, description);
}
ZMR_EXPORT int zmr_adddocumentpdf(int session, const char* pdf, const char* description) {
  return adddoc(session, pdf, nullptr, 2, description);
}

ZMR_EXPORT int zmr_setsigneddata(int session, const char* signeddata) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(signeddata));
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    return setsigneddata(*s, signeddata);
  });
}

using DocumentGetter = int (*)(const Session&, int, std::string&, std::string&);

// Each getter fills two texts for the document at index. The two out-pointers are cleared only
// after all checks pass, so a rejected argument leaves them as the caller set them.
static int getpair(DocumentGetter getter, int session, int index, char** first, char** second) {
  if (session < 0) return kBadArgument;
  if (index < 0) return kBadArgument;
  ZMR_TRY(required(first));
  ZMR_TRY(required(second));
  *first = nullptr;
  *second = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::string a, b;
    // A getter failure returns before any copy is made, so both outs stay null.
    ZMR_TRY(getter(*s, index, a, b));
    ZMR_TRY(handout(a, first));
    // When the second copy fails, the first is freed and nulled: the caller gets both texts or
    // neither.
    if (int rc = handout(b, second); rc != kOk) {
      std::free(*first);
      *first = nullptr;
      return rc;
    }
    return 0;
  });
}

ZMR_EXPORT int zmr_getsigneddata(int session, int index, char** signeddata, char** merchantpkcs7) {
  return getpair(getsigneddata, session, index, signeddata, merchantpkcs7);
}
ZMR_EXPORT int zmr_getsignatureandocsp(int session, int index, char** clientpkcs7, char** ocsp) {
  return getpair(getsignatureandocsp, session, index, clientpkcs7, ocsp);
}
ZMR_EXPORT int zmr_getsignatureandfullocsp(int session, int index, char** clientpkcs7, char** fullocsp) {
  return getpair(getsignatureandfullocsp, session, index, clientpkcs7, fullocsp);
}

// Unlike std::free, a null pointer gives 33002 rather than doing nothing, and only its first byte
// is probed. No guard is needed, since std::free throws nothing.
ZMR_EXPORT int zmr_free(void* pointer) {
  ZMR_TRY(required(pointer));
  std::free(pointer);
  return 0;
}

// No session is involved, so there is no session number to check.
ZMR_EXPORT int zmr_getversioninfo(char** out) {
  ZMR_TRY(required(out));
  *out = nullptr;
  return guarded([&] {
    std::string text;
    ZMR_TRY(getversioninfo(text));
    return handout(text, out);
  });
}

// Algorithms 0, 1 and 2 select sha1, md5 and sha256. A negative value gives 33002 at once, but a
// value above 2 is rejected only after the data is checked: algorithm 5 with null data gives
// 33002, not kBadAlgorithm.
ZMR_EXPORT int zmr_hashdata(int session, char** out, int algorithm, const char* data) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(out));
  if (algorithm < 0) return kBadArgument;
  std::string_view text;
  // The view carries the length found while checking, so hashdata need not scan a long text again.
  ZMR_TRY(requiredtext(data, text));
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
    // The random text is held as a SecretString and copied out through its own handout overload.
    SecretString text;
    ZMR_TRY(getrandom(*s, text, count));
    return handout(text, out);
  });
}

// Data is a counted buffer, so only its first byte is probed; a null data pointer gives 33002 even
// when length is 0.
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
  // Both outs are cleared before the body, so a failed decode leaves the caller with null and 0.
  ZMR_TRY(required(length));
  *out = nullptr;
  *length = 0;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::vector<unsigned char> bytes;
    ZMR_TRY(base64decode(*s, text, bytes));
    return handout(bytes, out, length);
  });
}

// The text must be readable to its NUL; the result is a fresh copy, never the input.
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
