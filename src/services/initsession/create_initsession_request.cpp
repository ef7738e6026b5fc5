/*
 * Builds the signed initSession request as one ordered string map, url-encoded. Server info,
 * action and clientVersion are read first, because action and clientVersion decide which rows
 * follow. The map then takes fixed values, the nonce and info items, each item with its own
 * default and mandatory flag. Next comes a popParameters row naming every key, then the
 * authentication signature over the encoded map. clientVersion defaults to "2.0" and picks the
 * extPDFDomain or proxy rows. Only a sign or netpay action adds the document rows.
 */
#include "misc/status.h"
#include "misc/stringoperations.h"
#include "services/initsession/initsessionops.h"
#include "services/signing/signingops.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

constexpr Where kAt{"initsession::create_initsession_request: "};

// Keeps the session and the growing map together, so each row is one call and its failure line is
// attached on the way out.
struct Builder {
  const Session& s;
  stringmap map;
  // One row from an info item: mandatory rows without a default end the
  // request when the item is absent; a failure adds line (if any).
  int item(std::string_view key, std::optional<std::string_view> fallback, bool mandatory, const char* line) {
    // add_infoitem_to_map takes the mandatory flag as 1 or 0. With a null line, a failure returns
    // its code without adding a line from this function.
    int rc = add_infoitem_to_map(s, map, key, fallback, mandatory ? 1 : 0);
    if (rc != kOk && line != nullptr) return fail(rc, kAt, line);
    return rc;
  }
  // Any failure of addelement is reported as kOutOfMemory, whatever code addelement itself gave.
  int fixed(std::string_view key, std::string_view value, const char* line) {
    return addelement(map, key, value) == kOk ? kOk : fail(kOutOfMemory, kAt, line);
  }
};

}  // namespace

int create_initsession_request(const Session& s, std::string_view nonce, std::string& request) {
  // Only the final encoding step writes request, so every earlier return leaves it empty.
  request.clear();
  Builder b{s, {}};

  std::string serverinfo;
  if (int rc = create_server_info(s, serverinfo); rc != kOk) return fail(rc, kAt, "Error creating server info.");
  std::string action;
  if (int rc = popinfoitem(s, "action", action); rc != kOk) return fail(rc, kAt, "Error fetching infoitem action.\n");
  std::string clientversion;
  // A missing clientVersion is not an error: kNotFound falls back to "2.0", which later selects
  // the extPDFDomain branch.
  if (int rc = popinfoitem(s, "clientVersion", clientversion); rc == kNotFound) {
    clientversion = "2.0";
  } else if (rc != kOk) {
    return fail(rc, kAt, "Error fetching infoitem clientVersion.\n");
  }

  // Seeding with operation=initSession makes it the first key. Key order matters, because
  // popParameters lists keys in map order and the signature covers the encoded map.
  b.map = createstringmapwithvalues("operation", "initSession");
  if (int rc = b.fixed("sifv", "1.1", "Error adding sifv parameter to request."); rc != kOk) return rc;
  if (int rc = b.fixed("mifv", "1.1", "Error adding mifv parameter to request."); rc != kOk) return rc;
  if (int rc = b.fixed("serverInfo", serverinfo, "Error adding serverinfo to request."); rc != kOk) return rc;
  if (int rc = b.fixed("nonce", nonce, "Error adding nonce to request."); rc != kOk) return rc;
  if (int rc = b.item("action", std::nullopt, true, "Error adding action to request.\n"); rc != kOk) return rc;
  if (int rc = b.item("localeId", std::nullopt, false, "Error adding localeId to request."); rc != kOk) return rc;
  if (int rc = b.item("merchantUrl", std::nullopt, true, "Error adding merchantUrl to request."); rc != kOk) return rc;
  if (int rc = b.item("nextUrl", std::nullopt, false, "Error adding nextUrl to request."); rc != kOk) return rc;
  // An absent timeout takes "40000" instead of ending the request, since the row has a default.
  if (int rc = b.item("timeout", "40000", true, "Error adding timeout to request."); rc != kOk) return rc;
  if (int rc = b.item("merchantFEDomain", std::nullopt, true, "Error adding merchantFEDomain to request."); rc != kOk)
    return rc;
  // sid passes no line, so a failure returns its code with only what add_infoitem_to_map left.
  if (int rc = b.item("sid", std::nullopt, false, nullptr); rc != kOk) return rc;
  std::string policies;
  // grantedpolicies must be readable even when a certType item is present, since the property is
  // fetched before the row.
  if (int rc = getproperty(s, "grantedpolicies", policies); rc != kOk)
    return fail(rc, kAt, "An error occured trying to get the grantedpolicies property.\n");
  if (int rc = b.item("certType", policies, true, "Error adding certtype to request."); rc != kOk) return rc;
  if (int rc = b.item("withCredentials", "N", false, "Error adding withCredentials to request."); rc != kOk) return rc;
  if (int rc = b.item("suppressBroadcast", "N", false, "Error adding suppressBroadcast to request.\n"); rc != kOk)
    return rc;
  if (int rc = b.item("clientSessionTimeout", "1800000", false, "Error adding clientSessionTimeout to request.\n");
      rc != kOk)
    return rc;
  if (int rc = b.item("clientVersion", "2.0", false, "Error adding clientVersion to request.\n"); rc != kOk) return rc;
  // Only exactly "2.1" adds merchantFEAncestors.
  if (clientversion == "2.1") {
    if (int rc = b.item("merchantFEAncestors", std::nullopt, false, "Error adding merchantFEAncestors to request.\n");
        rc != kOk)
      return rc;
  }
  // The comparison ignores case, so "SIGN" or "NetPay" also take this branch.
  if (iequals(action, "sign") || iequals(action, "netpay")) {
    if (int rc = b.item("docDisplayMode", std::nullopt, true, "Error adding docDisplayMode to request."); rc != kOk)
      return rc;
    if (int rc = b.item("showUnderstanding", "N", false, "Error adding showUnderstanding to request."); rc != kOk)
      return rc;
    if (int rc = b.item("showConfirmation", "N", false, "Error adding showConfirmation to request."); rc != kOk)
      return rc;
    // Exactly "2.0" requires extPDFDomain. Every other version, such as "2.1", takes the optional
    // proxy rows instead.
    if (clientversion == "2.0") {
      if (int rc = b.item("extPDFDomain", std::nullopt, true, "Error adding extPDFDomain to request."); rc != kOk)
        return rc;
    } else {
      std::string proxyurl;
      int found = popinfoitem(s, "clientProxyURL", proxyurl);
      // Here kNotFound means no proxy row; any other failure code ends the request.
      if (found != kOk && found != kNotFound) return fail(found, kAt, "Error fetching infoitem clientProxyURL.\n");
      // An empty clientProxyURL is treated like a missing one and adds no row.
      if (found == kOk && !proxyurl.empty()) {
        if (int rc = b.fixed("clientProxyURL", proxyurl, "Error adding clientProxyURL to request."); rc != kOk)
          return rc;
      }
      if (int rc = b.item("clientProxyPublicKey", std::nullopt, false, "Error adding clientProxyPublicKey to request.");
          rc != kOk)
        return rc;
    }
  }

  std::string useragent;
  // Unlike clientVersion, a missing useragent fails the whole request.
  if (int rc = popinfoitem(s, "useragent", useragent); rc != kOk)
    return fail(rc, kAt, "Error fetching parameter useragent from merchant session store.");
  std::string encoded;
  if (int rc = encodebase64(useragent, encoded); rc != kOk) return fail(rc, kAt, "Error base64 encoding user agent.");
  if (int rc = b.fixed("userAgent", encoded, "Error adding useragent to request."); rc != kOk) return rc;

  // Listed with an empty value first, so that the list names itself.
  if (int rc = b.fixed("popParameters", "", "Error adding popParameters to request.\n"); rc != kOk) return rc;
  // get_pop_parameters skips only popSignature, so the list includes popParameters itself. For
  // example, a map of operation, sifv and popParameters gives "operation,sifv,popParameters".
  std::string parameters;
  if (int rc = get_pop_parameters(b.map, parameters); rc != kOk)
    return fail(rc, kAt, "Error creating popParameters.\n");
  if (int rc = encodebase64(parameters, encoded); rc != kOk)
    return fail(rc, kAt, "Error base64 encoding popParameters.\n");
  // The base64 list replaces the empty placeholder in its place, keeping the key order that the
  // list describes.
  if (int rc = updateelement(b.map, "popParameters", encoded); rc != kOk)
    return fail(rc, kAt, "Error adding popParameters to request map.\n");

  std::string signedtext, signature;
  // The signed text is the encoded map before the signature row exists. The signature is appended
  // afterwards, so it sits outside what it signs.
  if (int rc = tourlencodedstring(&b.map, signedtext); rc != kOk)
    return fail(rc, kAt, "Error creating url encoded string.");
  // Signed with the session key of role authentication.
  if (int rc = signdatap1(s, signedtext, signature, KeyRole::authentication); rc != kOk)
    return fail(rc, kAt, "Error signing request.");
  if (int rc = b.fixed("signature", signature, "Error adding signature to request."); rc != kOk) return rc;
  if (int rc = tourlencodedstring(&b.map, request); rc != kOk)
    return fail(rc, kAt, "Error creating final request string.");
  return kOk;
}

}  // namespace zmr
