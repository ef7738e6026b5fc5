// Exported functions of library life and merchant sessions.
#include "api/frame.h"
#include "services/life/lifeops.h"
#include "store/sessionstore.h"

using namespace zmr;

// The same initialize as zmr_hsminitialize, with a null driver path.
ZMR_EXPORT int zmr_initialize(void) {
  return guarded([] { return zmr::initialize(nullptr); });
}

// The driver path must be readable to its NUL before initialize sees it.
ZMR_EXPORT int zmr_hsminitialize(const char* driverpath) {
  ZMR_TRY(requiredtext(driverpath));
  return guarded([&] { return zmr::initialize(driverpath); });
}

// Has no arguments to check; guarded still runs endcall and turns exceptions into codes.
ZMR_EXPORT int zmr_finalize(void) {
  return guarded([] { return zmr::finalize(); });
}

namespace {

// The first checks of the three opening functions. The out-pointer is
// probed before anything opens: a number that cannot be handed back would
// leave a session open that no one can close.
int openingframe(int* session, const char* keyfile) {
  // Both null tests come before any probe, so a null session pointer gives 33002 even when the key
  // file is unreadable.
  if (session == nullptr || keyfile == nullptr) return kBadArgument;
  ZMR_TRY(probe(session));
  return probetext(keyfile);
}

}  // namespace

// When propertiesfile is null, the web address, trust store and granted policies are required and
// the proxy pair is optional. When it is given, those five are passed through as they are, without
// checks. The sixth parameter is never read, and the pkcs11 password and slot are passed as null
// and -1.
ZMR_EXPORT int zmr_opensession(int* session, const char* keyfile, const char* password, const char* propertiesfile,
                               const char* webaddress, const char* /*ignored*/, const char* truststore,
                               const char* grantedpolicies, const char* httpproxyserver, const char* httpproxyport) {
  ZMR_TRY(openingframe(session, keyfile));
  ZMR_TRY(requiredtext(password));
  ZMR_TRY(optionaltext(propertiesfile));
  if (propertiesfile == nullptr) {
    ZMR_TRY(requiredtext(webaddress));
    ZMR_TRY(requiredtext(truststore));
    ZMR_TRY(requiredtext(grantedpolicies));
    ZMR_TRY(optionaltext(httpproxyserver));
    ZMR_TRY(optionaltext(httpproxyport));
  }
  return guarded([&] {
    // Number is written to *session only after opensession returns 0, so a failed opening leaves
    // the caller's variable unchanged.
    int number = -1;
    ZMR_TRY(zmr::opensession(number, keyfile, password, propertiesfile, webaddress, truststore, grantedpolicies,
                             httpproxyserver, httpproxyport, nullptr, -1));
    *session = number;
    return 0;
  });
}

// Every connection text is optional here, whatever propertiesfile is, while the pkcs11 password is
// required. The slot is passed through without a check.
ZMR_EXPORT int zmr_hsmopensession(int* session, const char* keyfile, const char* password, const char* propertiesfile,
                                  const char* webaddress, const char* /*ignored*/, const char* truststore,
                                  const char* grantedpolicies, const char* httpproxyserver, const char* httpproxyport,
                                  const char* pkcs11password, int slot) {
  ZMR_TRY(openingframe(session, keyfile));
  ZMR_TRY(requiredtext(password));
  ZMR_TRY(optionaltext(propertiesfile));
  ZMR_TRY(optionaltext(webaddress));
  ZMR_TRY(optionaltext(truststore));
  ZMR_TRY(optionaltext(grantedpolicies));
  ZMR_TRY(optionaltext(httpproxyserver));
  ZMR_TRY(optionaltext(httpproxyport));
  ZMR_TRY(requiredtext(pkcs11password));
  return guarded([&] {
    int number = -1;
    ZMR_TRY(zmr::opensession(number, keyfile, password, propertiesfile, webaddress, truststore, grantedpolicies,
                             httpproxyserver, httpproxyport, pkcs11password, slot));
    *session = number;
    return 0;
  });
}

// Only the key file, password, pkcs11 password and slot are taken; every connection parameter
// reaches opensession as null.
ZMR_EXPORT int zmr_rahsmopensession(int* session, const char* keyfile, const char* password, const char* pkcs11password,
                                    int slot) {
  ZMR_TRY(openingframe(session, keyfile));
  ZMR_TRY(requiredtext(password));
  ZMR_TRY(requiredtext(pkcs11password));
  return guarded([&] {
    int number = -1;
    ZMR_TRY(zmr::opensession(number, keyfile, password, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             pkcs11password, slot));
    *session = number;
    return 0;
  });
}

ZMR_EXPORT int zmr_closesession(int session) {
  if (session < 0) return kBadArgument;
  return guarded([&] { return zmr::closesession(session); });
}

namespace {

// Walks the whole chain, reading next before the node is freed. Each text may be null, since free
// of null does nothing, and a null list does nothing at all.
void freeinfo(::sessionstoreinfo* list) {
  while (list != nullptr) {
    ::sessionstoreinfo* next = list->next;
    std::free(list->commonname);
    std::free(list->grantedpolicies);
    std::free(list->signcertificate);
    std::free(list->authcertificate);
    std::free(list);
    list = next;
  }
}

}  // namespace

ZMR_EXPORT int zmr_getsessionstoreinfo(int session, ::sessionstoreinfo** out) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(out));
  *out = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    zmr::sessionstoreinfo info;
    ZMR_TRY(zmr::getsessionstoreinfo(*s, info));
    // calloc zeroes the node, so text fields not yet filled are null and freeinfo can release a
    // half-built node.
    auto* node = static_cast<::sessionstoreinfo*>(std::calloc(1, sizeof(::sessionstoreinfo)));
    if (node == nullptr) return kOutOfMemory;
    node->sessionid = info.sessionid;
    node->environment = info.environment;
    if (handout(info.commonname, &node->commonname) != 0 ||
        handout(info.grantedpolicies, &node->grantedpolicies) != 0 ||
        handout(info.signcertificate, &node->signcertificate) != 0 ||
        handout(info.authcertificate, &node->authcertificate) != 0) {
      freeinfo(node);
      // Any copy failure is reported as 33001, whatever code handout gave.
      return kOutOfMemory;
    }
    *out = node;
    return 0;
  });
}

ZMR_EXPORT int zmr_freesessionstoreinfo(int session, ::sessionstoreinfo* list) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(list));
  // Released whatever the session's state: a description outliving its
  // session must not leak.
  int rc = guarded([&] {
    // The code comes from the validity check and then from getlasterror, whose text is dropped;
    // the list is freed after guarded in every case.
    ZMR_TRY(zmr::checksessionvalidity(session));
    std::optional<std::string> discarded;
    return zmr::getlasterror(discarded);
  });
  freeinfo(list);
  return rc;
}
