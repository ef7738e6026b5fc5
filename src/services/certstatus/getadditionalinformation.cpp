/*
 * Turns the scheme's additional-information extensions of an OCSP basic response into the thread's
 * info items. kKinds pairs each data extension with its status extension and with the items and
 * lines each uses. A response without extensions marks all three kinds as not present. Otherwise
 * each status extension either triggers pushing the data or sends its own status text to the
 * kind's error item.
 */
#include <openssl/x509v3.h>

#include "misc/status.h"
#include "services/certstatus/certstatusops.h"
#include "store/threadstore.h"
#include "tools/certificates/certtools.h"

namespace zmr {
namespace {

// One kind of additional information: the data extension, its status
// extension, the items they fill and the lines of failed pushes.
struct Kind {
  const char* data;
  const char* status;
  const char* item;
  const char* erritem;
  const char* absentline;
  const char* itemline;
  const char* errline;
};

constexpr Kind kKinds[] = {
    {"2.999.10.1.16.3.2", "2.999.10.1.16.3.2.1", "socialno", "socialnoerr",
     "Unable to set the social number error (Extension not present) additional information in merchant's session "
     "store\n",
     "Unable to set the social number additional information in merchant's session store\n",
     "Unable to set the social number error additional information in merchant's session store\n"},
    {"2.999.10.1.16.3.1", "2.999.10.1.16.3.1.1", "accountno", "accountnoerr",
     "Unable to set the account number error (Extension not present) additional information in merchant's session "
     "store\n",
     "Unable to set the account number additional information in merchant's session store\n",
     "Unable to set the account number error additional information in merchant's session store\n"},
    {"2.999.10.1.16.3.3", "2.999.10.1.16.3.3.1", "organisationno", "organisationnoerr",
     "Unable to set the organisation number error (Extension not present) additional information in merchant's "
     "session store\n",
     "Unable to set the organisation number additional information in merchant's session store\n",
     "Unable to set the organisation number error additional information in merchant's session store\n"},
};

// A failed push records the given line under the function's prefix and hands back pushinfoitem's
// code.
int push(const Session& s, std::string_view key, std::string_view value, const char* line) {
  int rc = pushinfoitem(s, key, value);
  if (rc != kOk) setlasterror(std::string("getcertstatus_getadditionalinformation: ").append(line));
  return rc;
}

// The extension value is taken as raw bytes, not DER-decoded, as the scheme sends its texts;
// missing data gives an empty view.
std::string_view valueof(X509_EXTENSION* ext) {
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
  if (v == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                          static_cast<size_t>(ASN1_STRING_length(v)));
}

// Every data extension with a value, in the response's order.
int pushdata(const Session& s, OCSP_BASICRESP* basic) {
  for (int i = 0; i < OCSP_BASICRESP_get_ext_count(basic); ++i) {
    X509_EXTENSION* ext = OCSP_BASICRESP_get_ext(basic, i);
    std::string_view value = valueof(ext);
    // An empty data value pushes nothing.
    if (value.empty()) continue;
    std::string oid = oidtext(X509_EXTENSION_get_object(ext));
    for (const Kind& k : kKinds) {
      if (oid != k.data) continue;
      if (int rc = push(s, k.item, value, k.itemline); rc != kOk) return rc;
    }
  }
  return kOk;
}

}  // namespace

int getadditionalinformation(const Session& s, OCSP_BASICRESP* basic) {
  int count = OCSP_BASICRESP_get_ext_count(basic);
  if (count <= 0) {
    for (const Kind& k : kKinds) {
      if (int rc = push(s, k.erritem, "Extension not present", k.absentline); rc != kOk) return rc;
    }
    return kOk;
  }
  // With extensions present, a kind whose status extension is missing pushes nothing at all,
  // neither data nor error item.
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = OCSP_BASICRESP_get_ext(basic, i);
    std::string oid = oidtext(X509_EXTENSION_get_object(ext));
    for (const Kind& k : kKinds) {
      if (oid != k.status) continue;
      std::string_view status = valueof(ext);
      // Only "ok", "Ok" and "OK" count as success. pushdata rescans all extensions, so an ok
      // status for accountno also pushes socialno when that data extension is present, and each
      // further ok status pushes the same items again.
      int rc = status == "ok" || status == "Ok" || status == "OK" ? pushdata(s, basic)
                                                                  : push(s, k.erritem, status, k.errline);
      if (rc != kOk) return rc;
    }
  }
  return kOk;
}

}  // namespace zmr
