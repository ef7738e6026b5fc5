// Exported functions of signed data objects. A handle is the library's cell
// (seidsdocell) under the opaque public type. Each takes its session's
// state once, after the argument checks, and the operation works with it.
#include "api/frame.h"
#include "signedobjects/textroom.h"
#include "signedobjects/seid/sdooperations.h"
#include "store/sessionstore.h"

using namespace zmr;

namespace {

// The public handle and the cell are the same pointer. handleof gives up ownership to the caller,
// and zmr_sdofree takes it back through cellof.
seidsdocell* cellof(::seidsdo** handle) { return reinterpret_cast<seidsdocell*>(handle); }
::seidsdo** handleof(std::unique_ptr<seidsdocell> cell) { return reinterpret_cast<::seidsdo**>(cell.release()); }

// Every node of a list given to the library: its ocsp, then its pkcs7, then
// its next before the walk moves on to it.
int checklist(const ::signatures* list) {
  // The loop follows next only after probing it, and a null next ends the walk. With two nodes
  // whose second pkcs7 is unreadable, the first node passes all three checks and then 33003 is
  // returned; a null ocsp in any node gives 33002.
  for (const ::signatures* node = list; node != nullptr; node = node->next) {
    ZMR_TRY(requiredtext(node->ocsp));
    ZMR_TRY(requiredtext(node->pkcs7));
    ZMR_TRY(optional(node->next));
  }
  return kOk;
}

// A list of malloc'ed nodes and texts for the caller.
int handoutlist(const std::vector<std::pair<std::string, std::string>>& pairs, ::signatures** out) {
  ::signatures* first = nullptr;
  ::signatures** link = &first;
  // Each pair is pkcs7 then ocsp. Link always points at the last next field, so nodes are appended
  // in order without walking the chain; an empty vector gives a null list and kOk.
  for (const auto& [pkcs7, ocsp] : pairs) {
    auto* node = static_cast<::signatures*>(std::calloc(1, sizeof(::signatures)));
    if (node == nullptr || handout(pkcs7, &node->pkcs7) != kOk || handout(ocsp, &node->ocsp) != kOk) {
      if (node != nullptr) {
        std::free(node->pkcs7);
        std::free(node);
      }
      // Nodes already linked are released together, so the caller never receives part of a list.
      releasesignatures(first);
      return kOutOfMemory;
    }
    *link = node;
    link = &node->next;
  }
  *out = first;
  return kOk;
}

}  // namespace

// All seven texts are required. The four signature texts go to createsdo as one group with a null
// list, and *sdo is set only when it succeeds.
ZMR_EXPORT int zmr_createsdo(int session, ::seidsdo*** sdo, const char* data, const char* mimetype,
                             const char* description, const char* userpkcs7, const char* merchantpkcs7,
                             const char* userocsp, const char* merchantocsp) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(sdo));
  ZMR_TRY(requiredtext(data));
  ZMR_TRY(requiredtext(mimetype));
  ZMR_TRY(requiredtext(description));
  ZMR_TRY(requiredtext(userpkcs7));
  ZMR_TRY(requiredtext(merchantpkcs7));
  ZMR_TRY(requiredtext(userocsp));
  ZMR_TRY(requiredtext(merchantocsp));
  *sdo = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::unique_ptr<seidsdocell> cell;
    ZMR_TRY(
        createsdo(*s, cell, data, mimetype, description, {userpkcs7, merchantpkcs7, userocsp, merchantocsp}, nullptr));
    *sdo = handleof(std::move(cell));
    return kOk;
  });
}

ZMR_EXPORT int zmr_createdynamicsdo(int session, ::seidsdo*** sdo, const char* data, const char* mimetype,
                                    const char* description, const ::signatures* list) {
  // Like zmr_createsdo, but the signatures come from a non-null list whose every node is checked
  // before the session is touched.
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(sdo));
  ZMR_TRY(requiredtext(data));
  ZMR_TRY(requiredtext(mimetype));
  ZMR_TRY(requiredtext(description));
  ZMR_TRY(required(list));
  ZMR_TRY(checklist(list));
  *sdo = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::unique_ptr<seidsdocell> cell;
    ZMR_TRY(createsdo(*s, cell, data, mimetype, description, {}, list));
    *sdo = handleof(std::move(cell));
    return kOk;
  });
}

ZMR_EXPORT int zmr_sdoadddata(int session, ::seidsdo** sdo, const char* data) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(sdo));
  // Data is only probed, with no null test of its own.
  ZMR_TRY(probetext(data));
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    return sdoadddata(*s, cellof(sdo), data);
  });
}

ZMR_EXPORT int zmr_sdoaddsignature(int session, ::seidsdo** sdo, const ::signatures* list, const char* data) {
  if (session < 0) return kBadArgument;
  // Probed as every other handle: an unreadable one would be followed.
  ZMR_TRY(required(sdo));
  ZMR_TRY(required(list));
  ZMR_TRY(optionaltext(data));
  ZMR_TRY(checklist(list));
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::optional<std::string_view> given;
    // Given stays empty for a null pointer, so sdoaddsignature can tell absent data from an empty
    // text.
    if (data != nullptr) given = data;
    return sdoaddsignature(*s, cellof(sdo), list, given);
  });
}

ZMR_EXPORT int zmr_sdoseal(int session, ::seidsdo** sdo, const char* merchantocsp, const char* data) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(sdo));
  // The merchant OCSP is required while data may be null.
  ZMR_TRY(requiredtext(merchantocsp));
  ZMR_TRY(optionaltext(data));
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::optional<std::string_view> given;
    if (data != nullptr) given = data;
    return sdoseal(*s, cellof(sdo), merchantocsp, given);
  });
}

ZMR_EXPORT int zmr_sdotoxmlex(int session, ::seidsdo** sdo, char** xml) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(sdo));
  ZMR_TRY(required(xml));
  *xml = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    // Counted, then written straight into the caller's copy: a long
    // document is not written twice nor held twice.
    size_t length = 0;
    // The length is found first so the buffer can be sized exactly: a length of 120 gives 121
    // bytes, and text[120] receives the NUL after sdotoxmlinto fills the first 120.
    ZMR_TRY(sdotoxmllength(*s, cellof(sdo), length));
    char* text = static_cast<char*>(std::malloc(length + 1));
    mapreserved(text, length + 1);
    // On failure the buffer is freed and *xml stays null.
    if (int rc = sdotoxmlinto(cellof(sdo), text, length); rc != kOk) {
      std::free(text);
      return rc;
    }
    text[length] = '\0';
    *xml = text;
    return kOk;
  });
}

ZMR_EXPORT int zmr_xmltosdoex(int session, const char* xml, ::seidsdo*** sdo) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(xml));
  ZMR_TRY(required(sdo));
  *sdo = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::unique_ptr<seidsdocell> cell;
    // The new cell reaches the caller only when parsing succeeds.
    ZMR_TRY(xmltoseidsdo(*s, xml, cell, 0));
    *sdo = handleof(std::move(cell));
    return kOk;
  });
}

ZMR_EXPORT int zmr_sdovalidate(int session, ::seidsdo** sdo, int documentcheck) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(sdo));
  // Document check must be nonnegative; data, count, seal rule and the last flag are fixed at
  // none, 0, 0 and 0.
  if (documentcheck < 0) return kBadArgument;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    return seidsdovalidate(*s, cellof(sdo), documentcheck, std::nullopt, 0, 0, 0);
  });
}

ZMR_EXPORT int zmr_dynamicsdovalidate(int session, ::seidsdo** sdo, const char* data, int signaturecount,
                                      int sealrule) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(sdo));
  ZMR_TRY(optionaltext(data));
  // Only the seal rule is range-checked; signaturecount is passed unchecked, and documentcheck is
  // fixed at -1 with the last flag at 1.
  if (sealrule < 0) return kBadArgument;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::optional<std::string_view> given;
    if (data != nullptr) given = data;
    return seidsdovalidate(*s, cellof(sdo), -1, given, signaturecount, sealrule, 1);
  });
}

ZMR_EXPORT int zmr_sdoxmlvalidate(int session, const char* xml, int documentcheck) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(xml));
  if (documentcheck < 0) return kBadArgument;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    return sdoxmlvalidate(*s, xml, documentcheck);
  });
}

ZMR_EXPORT int zmr_simpledynamicsdoxmlvalidate(int session, const char* xml, int minimum) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(xml));
  // Minimum must be nonnegative.
  if (minimum < 0) return kBadArgument;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    return simpleseidsdoxmlvalidate(*s, xml, minimum);
  });
}

ZMR_EXPORT int zmr_dynamicsdoxmlgetsigners(int session, const char* xml, char** signers) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(xml));
  ZMR_TRY(required(signers));
  *signers = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::optional<std::string> text;
    // The signers text may be absent; handout is given the optional as it is.
    ZMR_TRY(seidsdoxmlgetsigners(*s, xml, text));
    return handout(text, signers);
  });
}

ZMR_EXPORT int zmr_dynamicsdogetsigners(int session, ::seidsdo** sdo, char** signers) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(sdo));
  ZMR_TRY(required(signers));
  *signers = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::optional<std::string> text;
    // The same result as zmr_dynamicsdoxmlgetsigners, taken from a parsed handle instead of XML
    // text.
    ZMR_TRY(seidsdogetsigners(*s, cellof(sdo), text));
    return handout(text, signers);
  });
}

ZMR_EXPORT int zmr_sdoxmlextractsignatures(int session, const char* xml, char** document, char** mimetype,
                                           char** description, ::signatures** list) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(requiredtext(xml));
  ZMR_TRY(required(document));
  ZMR_TRY(required(mimetype));
  ZMR_TRY(required(description));
  ZMR_TRY(required(list));
  *document = nullptr;
  *mimetype = nullptr;
  *description = nullptr;
  *list = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    ExtractedSdo taken;
    ZMR_TRY(sdoxmlextractsignatures(*s, xml, taken));
    // All or nothing: the caller gets the four results or none of them.
    char *doc = nullptr, *mime = nullptr, *desc = nullptr;
    ::signatures* pairs = nullptr;
    int rc = handout(taken.document, &doc);
    if (rc == kOk) rc = handout(taken.mimetype, &mime);
    if (rc == kOk) rc = handout(taken.description, &desc);
    // The list is built last, so when it fails handoutlist has already released its own nodes and
    // only the three texts are freed here.
    if (rc == kOk) rc = handoutlist(taken.signatures, &pairs);
    if (rc != kOk) {
      std::free(doc);
      std::free(mime);
      std::free(desc);
      return rc;
    }
    *document = doc;
    *mimetype = mime;
    *description = desc;
    *list = pairs;
    return kOk;
  });
}

ZMR_EXPORT int zmr_sdofree(int session, ::seidsdo** sdo) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(sdo));
  return guarded([&] {
    // Released whatever the session's state: an application that closed
    // its session first must still be able to let go of its trees.
    std::unique_ptr<seidsdocell> owned(cellof(sdo));
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    // Ownership passes to seidsdofree only once the session is found; if usesession fails, owned
    // deletes the cell on return.
    return seidsdofree(*s, owned.release());
  });
}

ZMR_EXPORT int zmr_signaturesfree(int session, ::signatures* list) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(list));
  return guarded([&] {
    // As zmr_sdofree: released whatever the session's state.
    SessionRef s;
    // When the session cannot be used, the list is still released and the session's code is
    // returned.
    if (int rc = usesession(session, s); rc != kOk) {
      releasesignatures(list);
      return rc;
    }
    return signaturesfree(*s, list);
  });
}
