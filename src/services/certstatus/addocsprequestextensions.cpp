/*
 * Appends the scheme's own non-critical extensions to an OCSP request, after the ones it already
 * holds, reading the wishes from the thread's info items. wantedtext builds the
 * additional-information text, lookup treats a missing item as absence, and addrawextension stores
 * each text as raw octets. The billing text joins a prefix or usage marker, 20 random bytes in
 * base64 and an optional trace id, and is handed back so the caller can report it.
 */
#include <openssl/rand.h>

#include <climits>

#include "misc/status.h"
#include "services/certstatus/certstatusops.h"
#include "store/threadstore.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

constexpr const char* kOidWanted = "1.2.3.4";
constexpr const char* kOidBilling = "2.999.10.1.15.200.1.2.1";
constexpr const char* kOidRfc6960 = "2.999.10.1.16.7.1";
constexpr int kBillingRandomBytes = 20;

constexpr Where kAt{"getcertstatus_addocsprequestextensions: "};

int nomemory() { return fail(kOutOfMemory, kAt, "Error allocating memory.\n"); }

// A non-critical extension whose value is the text itself, without DER
// around it.
bool addrawextension(OCSP_REQUEST* request, const char* oid, std::string_view text) {
  // ASN1_OCTET_STRING_set takes an int length, so a longer text is refused.
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  Asn1ObjectPtr object(OBJ_txt2obj(oid, 1));
  OctetStringPtr value(ASN1_OCTET_STRING_new());
  if (!object || !value ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size())) != 1)
    return false;
  ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, object.get(), 0, value.get()));
  // OCSP_REQUEST_add_ext appends a copy at the end (-1), so the smart pointers free their own
  // objects, and extensions appear in the order they are added here.
  return ext && OCSP_REQUEST_add_ext(request, ext.get(), -1) == 1;
}

// A look-up where absence is normal; another failure is reported.
int lookup(const Session& s, std::string_view key, std::optional<std::string>& out, std::string_view line) {
  out.reset();
  std::string value;
  int rc = popinfoitem(s, key, value);
  if (rc == kNotFound) return kOk;
  if (rc != kOk) return fail(rc, kAt, line);
  out = std::move(value);
  return kOk;
}

// The wish for additional end-user data: exists when any of the three
// items does, whatever their values.
int wantedtext(const Session& s, std::optional<std::string>& text) {
  struct Wish {
    const char* item;
    const char* text;
    const char* line;
  };
  // Every text after the first starts with a comma so that the texts join into a list: addsocialno
  // and addaccountno both "true" give "2.999.10.1.16.3.2,2.999.10.1.16.3.1".
  static constexpr Wish wishes[] = {
      {"addsocialno", "2.999.10.1.16.3.2",
       "An error occured retrieving the addsocialno parameter from merchant's session store.\n"},
      {"addaccountno", ",2.999.10.1.16.3.1",
       "An error occured retrieving the addaccountno parameter from merchant's session store.\n"},
      {"addorganisationno", ",2.999.10.1.16.3.3",
       "An error occured retrieving the addorganisationno parameter from merchant's session store.\n"}};
  text.reset();
  for (const Wish& w : wishes) {
    std::optional<std::string> value;
    if (int rc = lookup(s, w.item, value, w.line); rc != kOk) return rc;
    if (!value) continue;
    // Presence alone creates the text, so an item set to "false" still yields the extension,
    // possibly with an empty value.
    if (!text) text.emplace();
    if (*value == "true") text->append(w.text);
  }
  return kOk;
}

}  // namespace

int addocsprequestextensions(const Session& s, OCSP_REQUEST* request, std::string_view usage, bool rfc6960,
                             std::string& billing) {
  billing.clear();
  std::optional<std::string> wanted;
  if (int rc = wantedtext(s, wanted); rc != kOk) return rc;
  if (wanted && !addrawextension(request, kOidWanted, *wanted)) return nomemory();

  std::optional<std::string> prefix, traceid;
  if (int rc = lookup(s, "BillingPrefix", prefix,
                      "An error occured retrieving the BillingPrefix parameter from merchant's session store.\n");
      rc != kOk)
    return rc;
  unsigned char random[kBillingRandomBytes];
  if (RAND_bytes(random, sizeof random) != 1) return fail(kRandomFailed, kAt, "Unable to create OCSP nonce value.\n");
  // Without BillingPrefix the marker is "A;;" when the usage text contains "authentication", else
  // "S;;". Usage "signing" with no trace id gives "S;;" followed by 28 base64 characters from the
  // 20 random bytes.
  std::string text =
      prefix ? *prefix + ";" : std::string(usage.find("authentication") != std::string_view::npos ? "A;;" : "S;;");
  text += base64_encode(random, sizeof random);
  if (int rc = lookup(s, "traceId", traceid,
                      "An error occurred retrieving the client's trace id from merchant's session store.\n");
      rc != kOk)
    return rc;
  if (traceid) text.append(";").append(*traceid);
  if (!addrawextension(request, kOidBilling, text)) return nomemory();

  // This flag goes only on a request about a signing certificate in RFC 6960 mode, and its value
  // is the kOcspRfc6960 text itself.
  if (rfc6960 && usage == "signing" && !addrawextension(request, kOidRfc6960, kOcspRfc6960)) return nomemory();
  // billing is filled only when every extension was added, having been cleared on entry.
  billing = std::move(text);
  return kOk;
}

}  // namespace zmr
