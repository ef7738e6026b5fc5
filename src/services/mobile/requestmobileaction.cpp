/*
 * Starts a mobile transaction by collecting mandatory and optional info items and session
 * properties, building a proof of possession signed with the authentication key over the URL, the
 * optional sid, mitm and the POP info, and posting everything to the gateway. The order inside
 * requestmobileaction matters: values are read, then signed, and only then moved into the post
 * fields. The reply's transactionReference becomes the result; each failure returns the callee's
 * code with a line prefixed by kPrefix.
 */
#include <charconv>

#include "misc/status.h"
#include "net/http_lib.h"
#include "net/mgmfetools.h"
#include "services/initsession/initsessionops.h"
#include "services/mobile/mobileops.h"
#include "services/signing/signingops.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

constexpr std::string_view kPrefix = "requestmobileaction_requestmobileaction: ";
constexpr int64_t kDefaultTimeoutMs = 40000;

constexpr Where kAt{kPrefix, true};

// An item the call can do without: only its absence (2022) lets the call
// go on without it; any other failure of reading it fails the call.
int optionalitem(const Session& s, const char* key, std::string& value, bool& found) {
  int rc = popinfoitem(s, key, value);
  // found is true only on success; on absence the caller gets kOk with found false and supplies
  // its own fallback.
  found = rc == kOk;
  if (rc == kOk || rc == kNotFound) return kOk;
  return fail(rc, kAt,
              std::string("An error occured trying to get the ") + key + " parameter from merchants session store.");
}

std::string urlencoded(std::string_view text) {
  std::string out;
  http_urlencode(text, out);
  return out;
}

}  // namespace

int64_t mobileactiontimeout(std::string_view item) {
  int64_t value = 0;
  const char* end = item.data() + item.size();
  // The empty check keeps from_chars off an empty range. Examples: "120" gives 120; "", "+5" and
  // "12ab" fail to parse, and "0", "-5" and "3000000000" parse but fall outside 1..2147483647, so
  // all of these give 40000.
  auto [at, ec] = std::from_chars(item.data(), end, value);
  if (item.empty() || ec != std::errc() || at != end || value < 1 || value > 2147483647) return kDefaultTimeoutMs;
  return value;
}

int requestmobileaction(const Session& s, std::string& reference) {
  reference.clear();

  struct Mandatory {
    const char* field;
    const char* item;
    std::string value;
  } mandatory[] = {{"action", "action", {}},
                   {"URL", "url", {}},
                   {"phoneNumber", "phonenumber", {}},
                   {"phoneAlias", "phonealias", {}},
                   {"merchantReference", "merchantreference", {}}};
  for (Mandatory& m : mandatory) {
    if (int rc = popinfoitem(s, m.item, m.value); rc != kOk)
      return fail(rc, kAt,
                  std::string("An error occured trying to get the ") + m.item +
                      " parameter from merchants session store. It is mandatory.");
  }
  std::string certtype;
  if (int rc = getproperty(s, "grantedpolicies", certtype); rc != kOk)
    return fail(rc, kAt, "An error occured trying to get the grantedpolicies property.");

  // Those with a default take it when absent; sid is left out then.
  struct Optional {
    const char* item;
    const char* fallback;
    std::string value;
  } optional[] = {{"timeout", "40000", {}},
                  {"locale", "en_GB", {}},
                  {"countryCode", "44", {}},
                  {"checkAlias", "true", {}},
                  {"synchronousCommunication", "true", {}}};
  for (Optional& o : optional) {
    bool found = false;
    if (int rc = optionalitem(s, o.item, o.value, found); rc != kOk) return rc;
    if (!found) o.value = o.fallback;
  }
  // This reference stays valid until the post: the optional values are copied, not moved, into the
  // fields below.
  const std::string& timeout = optional[0].value;
  std::string sid;
  bool withsid = false;
  if (int rc = optionalitem(s, "sid", sid, withsid); rc != kOk) return rc;

  std::string webaddress, mitm;
  if (int rc = getproperty(s, "webaddress", webaddress); rc != kOk)
    return fail(rc, kAt, "Unable to find the webaddress configuration file parameter.");
  if (int rc = encodebase64(webaddress, mitm); rc != kOk)
    return fail(rc, kAt, "An error occured trying to base64 encode the serverchallenge.");

  std::string popinfo, popparameters;
  if (int rc = get_pop_info(s, popinfo); rc != kOk)
    return fail(rc, kAt, "An error occured trying to create the popInfo data structure.");
  // The names listed here must match, in order, the parts joined into signedtext below; sid
  // appears in both only when the item was found.
  if (int rc = encodebase64(withsid ? "URL,sid,mitm,popInfo" : "URL,mitm,popInfo", popparameters); rc != kOk)
    return fail(rc, kAt, "An error occured trying to base64 encode the popparameters.");

  // The gateway checks the signature over the values as they travel, so
  // the signed text is built from their encoded forms.
  std::string signedtext = "URL=" + urlencoded(mandatory[1].value) + "&";
  // The URL part above reads mandatory[1], the url item, before the loop below moves that value
  // into the fields.
  if (withsid) signedtext += "sid=" + urlencoded(sid) + "&";
  signedtext += "mitm=" + urlencoded(mitm) + "&popInfo=" + urlencoded(popinfo);
  std::string popsignature;
  if (int rc = signdatap1(s, signedtext, popsignature, KeyRole::authentication); rc != kOk)
    return fail(rc, kAt, "An error occured signing the POP for the parameters. ");

  std::vector<mgmfeparameter> fields;
  // 17 is the largest count: 5 mandatory fields, certType, 5 optional fields, sid, and the 5 fixed
  // fields from mifv to popSignature.
  fields.reserve(17);
  for (Mandatory& m : mandatory) fields.push_back({m.field, std::move(m.value)});
  fields.push_back({"certType", std::move(certtype)});
  for (const Optional& o : optional) fields.push_back({o.item, o.value});
  if (withsid) fields.push_back({"sid", std::move(sid)});
  fields.push_back({"mifv", "1.1"});
  fields.push_back({"mitm", std::move(mitm)});
  fields.push_back({"popInfo", std::move(popinfo)});
  fields.push_back({"popParameters", std::move(popparameters)});
  fields.push_back({"popSignature", std::move(popsignature)});

  std::string body;
  // With no timeout item the fallback "40000" gives the same 40000 ms as an unparsable one.
  if (int rc = ravud_send(s, fields, body, mobileactiontimeout(timeout)); rc != kOk)
    return fail(rc, kAt, "Error communicating with RAVUD.");
  std::optional<std::string> found = http_find_value("transactionReference", body);
  if (!found) return fail(kMobileNoReference, kAt, "Missing transaction reference in RAVUD response.");
  reference = std::move(*found);
  return kOk;
}

}  // namespace zmr
