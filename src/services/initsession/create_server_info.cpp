/*
 * Produces the base64 server-info text. It is a url-encoded form of server type, version,
 * platform, arch and the current millisecond timestamp, followed by the authentication
 * certificate's issuer, serial and common name. The certificate is read in readcertfields under
 * the named lock "certtools". That helper hands back a failure line instead of reporting it, so
 * the lock is already released when fail runs under this file's prefix.
 */
#include "misc/status.h"
#include "misc/systemtools.h"
#include "misc/version.h"
#include "net/http_lib.h"
#include "services/initsession/initsessionops.h"
#include "store/sessionstore.h"
#include "store/setup.h"
#include "store/threadstore.h"
#include "tools/certificates/certtools.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

constexpr Where kAt{"initsession::create_server_info: "};

// Carries the three certificate texts out of the locked scope, so they are added to the map after
// the lock is gone.
struct CertFields {
  std::string issuer, serial, commonname;
};

// Reads the three fields under "certtools"; the guard releases it on every
// path.
int readcertfields(const Session& s, CertFields& f, const char*& failure) {
  NamedLock lock("certtools");
  // When the lock cannot be taken, the lock's own code is returned with its line.
  if (!lock.ok()) {
    failure = "Failed to aquire mutex.\n";
    return lock.code;
  }
  X509* cert = nullptr;
  if (int rc = getauthcert(s, &cert); rc != kOk) {
    failure = "Error fetching auth certificate.";
    return rc;
  }
  if (int rc = getissuername(cert, f.issuer); rc != kOk) {
    failure = "Error extracting issuer from certificate.";
    return rc;
  }
  if (int rc = getserialnumber(cert, f.serial); rc != kOk) {
    failure = "Error extracting serial number from certificate.";
    return rc;
  }
  if (int rc = getcommonname(cert, f.commonname); rc != kOk) {
    failure = "Error extracting commonname from certificate.";
    return rc;
  }
  return kOk;
}

}  // namespace

int create_server_info(const Session& s, std::string& serverinfo) {
  // Only the final base64 step writes serverinfo, so any earlier failure leaves it empty.
  serverinfo.clear();
  stringmap map = createstringmapwithvalues("zelmorServerType", "C");
  if (addelement(map, "zelmorServerVersion", kVersion) != kOk)
    return fail(kOutOfMemory, kAt, "Error adding server version to server info.");
  if (addelement(map, "platform", "LINUX") != kOk)
    return fail(kOutOfMemory, kAt, "Error adding platform information to server info.");
  if (addelement(map, "arch", "64") != kOk)
    return fail(kOutOfMemory, kAt, "Error adding arch information to server info.");
  // The millisecond count is printed in decimal, e.g. 123456789012 becomes "123456789012".
  if (addelement(map, "timestamp", std::to_string(static_cast<uint64_t>(getcurrenttimemillis()))) != kOk)
    return fail(kOutOfMemory, kAt, "Error adding timestamp to server info.");

  CertFields f;
  const char* failure = nullptr;
  // readcertfields sets failure on every non-kOk path, so the line always pairs with rc.
  if (int rc = readcertfields(s, f, failure); rc != kOk) return fail(rc, kAt, failure);
  if (addelement(map, "certIssuer", f.issuer) != kOk)
    return fail(kOutOfMemory, kAt, "Error adding certIssuer to server info.");
  if (addelement(map, "certSerial", f.serial) != kOk)
    return fail(kOutOfMemory, kAt, "Error adding certSerial to server info.");
  if (addelement(map, "certCommonName", f.commonname) != kOk)
    return fail(kOutOfMemory, kAt, "Error adding certCommonName to server info.");

  std::string form;
  if (int rc = tourlencodedstring(&map, form); rc != kOk)
    return fail(rc, kAt, "Error extracting url encoded server info.");
  // The whole encoded form is base64 encoded, so the server info travels as a single value.
  if (int rc = encodebase64(form, serverinfo); rc != kOk)
    return fail(rc, kAt, "Error base64 encoding serverinfo string.");
  return kOk;
}

}  // namespace zmr
