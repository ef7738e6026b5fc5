/*
 * Asks the central services host for transaction information and stores the returned items in the
 * session. The request form holds key, oids, the POP certificate info and the server info, plus a
 * base64 params list of the field names. It is signed with the authentication key, and the
 * signature is appended. The whole form is encrypted for the environment's central server key and
 * posted as an encKey/encData/encAuth envelope. The reply passes through readservicesreply,
 * decrypttransactionresponse with the request's base key, verify_nonce and parse_payload, in that
 * order.
 */
#include "misc/centralservers.h"
#include "misc/status.h"
#include "net/http_lib.h"
#include "net/stringmap.h"
#include "services/entry.h"
#include "services/initsession/initsessionops.h"
#include "services/signing/signingops.h"
#include "services/transactiondata/transactiondataops.h"
#include "services/transactioninfo/transactioninfoops.h"
#include "store/sessionstore.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

constexpr const char* kFormType = "application/x-www-form-urlencoded; charset=iso-8859-1";

constexpr Where kAt{"transactioninfo::gettransactioninfo: ", true};
// The lines of the reply and payload checks read "...gettransactioninfo - ".
constexpr Where kAtReply{"transactioninfo::gettransactioninfo - ", true};

}  // namespace

int getservicesurl(const Session& s, std::string& url) {
  url.clear();
  int environment = 0;
  if (int rc = getenvironment(s, &environment); rc != kOk) {
    setlasterror("transactioninfo::getservicesurl: Error getting environment");
    return rc;
  }
  // Environments 1 and 2 may override the host with the servicehostdns property. Otherwise, or
  // when the property is absent, the built-in URL is used, and an unknown environment gives
  // kTxinfoEnvironment.
  if ((environment == 1 || environment == 2) && getproperty(s, "servicehostdns", url) == kOk) return kOk;
  std::optional<std::string> builtin = centralserverurl(environment, CentralServer::services);
  if (!builtin) return kTxinfoEnvironment;
  url = std::move(*builtin);
  return kOk;
}

int readservicesreply(std::string_view reply, std::string& encdata, std::string& encauth) {
  encdata.clear();
  encauth.clear();
  // The body follows the first blank line after the HTTP headers; the +4 skips "\r\n\r\n".
  size_t end = reply.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    setlasterror("transactioninfo::parseresponse: Incorrect response from COI.\n");
    return fail(kTxinfoReply, kAtReply, "Error parsing response from servicehost.");
  }
  stringmap map;
  if (createstringmap(reply.substr(end + 4), "&", 0, map) != kOk)
    return fail(kTxinfoReply, kAtReply, "Error parsing response from servicehost.");

  std::string errorcode, errormessage;
  // An ErrorCode field means the host answered unencrypted. The line then carries the host's
  // message and code when ErrorMsg is present, and kTxinfoReply is returned.
  if (getrawelementvalue(&map, "ErrorCode", errorcode) == kOk) {
    fail(kTxinfoReply, kAtReply, "Unencrypted error returned from servicehost.");
    // The host's texts are data: they go into the line as they stand.
    if (getrawelementvalue(&map, "ErrorMsg", errormessage) == kOk)
      setlasterror("transactioninfo::gettransactioninfo: " + errormessage + " (" + errorcode + ").");
    return kTxinfoReply;
  }
  if (int rc = getrawelementvalue(&map, "encAuth", encauth); rc != kOk)
    return fail(rc, kAt, "Unable to extract encAuth from response.");
  if (int rc = getrawelementvalue(&map, "encData", encdata); rc != kOk)
    return fail(rc, kAt, "Unable to extract encData from response.");
  return kOk;
}

// The nonce sent is everything after the last "nonce=" in the decoded POP info. The nonce received
// runs from the first "nonce=" in the answer up to the next '&', so an answer with no '&' after it
// fails. For example, info ending "&nonce=abc" matches an answer holding "nonce=abc&data=".
bool verify_nonce(std::string_view answer, std::string_view popinfo) {
  std::vector<unsigned char> decoded;
  if (!base64_decode(popinfo, decoded)) {
    setlasterror("transactioninfo::verify_nonce: Base64decode failed.\n");
    return false;
  }
  std::string_view info(reinterpret_cast<const char*>(decoded.data()), decoded.size());
  // The nonce is the POP information's last field.
  size_t sent = info.rfind("nonce=");
  size_t at = answer.find("nonce=");
  size_t end = at == std::string_view::npos ? at : answer.find('&', at);
  if (sent == std::string_view::npos || end == std::string_view::npos ||
      info.substr(sent + 6) != answer.substr(at + 6, end - at - 6)) {
    setlasterror("transactioninfo::verify_nonce: Nonce in response not equal to nonce in request.\n");
    return false;
  }
  return true;
}

int parse_payload(std::string_view answer, std::string_view key, PayloadItems& items) {
  items.clear();
  // Clears items on every failure, so no partial list is returned.
  auto bad = [&] {
    items.clear();
    return fail(kTxinfoReply, kAtReply, "Error parsing payload from servicehost.");
  };
  size_t at = answer.find("data=");
  if (at == std::string_view::npos) return bad();
  SecretString payload, name, field, value;
  // Only the text after the first "data=" is read, and it is URL-decoded once as a whole before
  // being split.
  if (http_urldecode(answer.substr(at + 5), payload.value) != kOk) return bad();
  bool readable = true;
  splitformpairs(payload.view(), [&](std::string_view keytext, std::string_view valuetext) {
    // After the first undecodable pair, the rest are skipped and the whole parse fails.
    if (!readable) return;
    readable = http_urldecode(keytext, name.value) == kOk && http_urldecode(valuetext, field.value) == kOk;
    // A pair matches when its name contains key anywhere. The item is named by what follows key,
    // and its value is decoded once more. For example, key "tx." and name "tx.amount" give item
    // "amount".
    size_t found = readable ? name.view().find(key) : std::string_view::npos;
    if (found == std::string_view::npos) return;
    readable = http_urldecode(field.view(), value.value) == kOk;
    if (readable) items.emplace_back(name.value.substr(found + key.size()), value.value);
  });
  if (!readable) return bad();
  return kOk;
}

int gettransactioninfo(const Session& s, std::string_view key, std::string_view oids) {
  if (int rc = enterservice(s); rc != kOk) return rc;

  stringmap map;
  if (addelement(map, "key", key) != kOk) return fail(kOutOfMemory, kAt, "Error creating stringmap with key.");
  if (int rc = addelement(map, "oids", oids); rc != kOk) return fail(rc, kAt, "Error adding element oids to request.");
  std::string popinfo, serverinfo;
  if (int rc = get_pop_info(s, popinfo); rc != kOk) return fail(rc, kAt, "Error fetching certificate info.");
  if (int rc = addelement(map, "certinfo", popinfo); rc != kOk)
    return fail(rc, kAt, "Error adding element certinfo to request.");
  if (int rc = get_server_info(s, serverinfo); rc != kOk) return fail(rc, kAt, "Error fetching server info.");
  if (int rc = addelement(map, "serverinfo", serverinfo); rc != kOk)
    return fail(rc, kAt, "Error adding element serverinfo to request.");

  // params lists the names of the fields before it, and its own.
  std::string names, params;
  // Each name gets a trailing comma and "params" closes the list, so four fields give
  // "a,b,c,d,params" before base64.
  for (const element& e : map.elements) names.append(*e.key).append(",");
  names += "params";
  int rc = encodebase64(names, params);
  if (rc == kOk) rc = addelement(map, "params", params);
  if (rc != kOk) return fail(rc, kAt, "Error creating params parameter.");

  std::string signedtext, signature, request;
  if (int rc = tourlencodedstring(&map, signedtext); rc != kOk)
    return fail(rc, kAt, "Error getting request as url encoded string.");
  // The signature covers the form with params but without itself. It is added afterwards, and the
  // form is rendered again.
  if (int rc = signdatap1(s, signedtext, signature, KeyRole::authentication); rc != kOk)
    return fail(rc, kAt, "Error signing request.");
  if (int rc = addelement(map, "signature", signature); rc != kOk)
    return fail(rc, kAt, "Error adding signature to request.");
  if (int rc = tourlencodedstring(&map, request); rc != kOk) return fail(rc, kAt, "Error fetching final request.");

  int environment = 0;
  if (int rc = getenvironment(s, &environment); rc != kOk)
    return fail(rc, kAt, "An error occured trying to retrieve the current environment.");
  // The central server's modulus depends on the environment; an unknown one gives
  // kTxinfoEnvironment.
  const char* modulus = centralservermodulus(environment);
  if (modulus == nullptr) return fail(kTxinfoEnvironment, kAt, "An error occured trying to get the public key.");

  EncryptedRequest encrypted;
  // encrypted.basekey is kept because only it can open the reply.
  if (int rc = encrypttransactiondata(s, request, modulus, encrypted); rc != kOk)
    return fail(rc, kAt, "Error encrypting request.");
  std::string body;
  if (formenvelope(encrypted, body) != kOk) return fail(kOutOfMemory, kAt, "Error encrypting request.");

  SSL_CTX* ctx = nullptr;
  if (int rc = getservicessslcontext(s, &ctx); rc != kOk)
    return fail(rc, kAt, "Error getting SSL context for communication.");
  std::string url;
  if (int rc = getservicesurl(s, url); rc != kOk) return fail(rc, kAt, "Error getting url for services.");

  std::string reply;
  if (int rc = http_post_url(s, ctx, url, body, kFormType, reply, kServicesTimeoutSeconds, "services"); rc != kOk)
    return fail(rc, kAt, "Error communicating with servicehost.");

  std::string encdata, encauth;
  SecretString answer;
  // readservicesreply writes its own error lines, so its code is returned as is; the same holds
  // for parse_payload below.
  if (int rc = readservicesreply(reply, encdata, encauth); rc != kOk) return rc;
  if (int rc = decrypttransactionresponse(encrypted.basekey.view(), encdata, encauth, answer); rc != kOk)
    return fail(rc, kAt, "Error decrypting response.");
  if (!verify_nonce(answer.view(), popinfo)) return fail(kTxinfoValidation, kAtReply, "Response validation error.");

  PayloadItems items;
  if (int rc = parse_payload(answer.view(), key, items); rc != kOk) return rc;
  // Items are stored one at a time. A failure stops at that item, and the items before it stay
  // stored.
  for (const auto& [name, value] : items) {
    if (int rc = pushinfoitem(s, name, value); rc != kOk)
      return fail(rc, kAt, "Error storing payload item in session store.");
  }
  return kOk;
}

}  // namespace zmr
