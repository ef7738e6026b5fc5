/*
 * Runs the initSession exchange: choosing the URL, posting, reading the raw HTTP reply and
 * decrypting it. initsession drives these steps in order. It draws a nonce, builds and encrypts
 * the request to the environment's key, wraps it with formenvelope and posts it. It then checks
 * the status and any clear errorCode, decrypts encData/encAuth with the base key kept from
 * encryption, and validates errorCode, nonce, cdmUri, tid and cid in the payload. That base key is
 * the only state carried from request to reply.
 */
#include "services/initsession/initsessionops.h"

#include "misc/status.h"
#include "net/http_lib.h"
#include "misc/centralservers.h"
#include "services/entry.h"
#include "services/items/itemsops.h"
#include "services/transactiondata/transactiondataops.h"
#include "store/sessionstore.h"

namespace zmr {
namespace {

// Content type of every initSession POST.
constexpr const char* kFormType = "application/x-www-form-urlencoded; charset=iso-8859-1";

constexpr Where kAtUrl{"initsession::get_initsession_url: "};
constexpr Where kAtResponse{"initsession::get_initsession_response: "};
constexpr Where kAtParse{"initsession::parse_initsession_response: "};
constexpr Where kAtDecrypt{"initsession::decrypt_initsession_response: "};
constexpr Where kAtInit{"initsession::initsession: "};

}  // namespace

int get_initsession_url(const Session& s, std::string& url) {
  url.clear();
  int environment = 0;
  if (int rc = getenvironment(s, &environment); rc != kOk)
    return fail(rc, kAtUrl, "Error fetching environment for session.\n");
  // Only environments 1 and 2 may override the URL. A failed property read clears any partial
  // value and falls back to the built-in URL.
  if (environment == 1 || environment == 2) {
    if (getproperty(s, "initsessiondns", url) == kOk) return kOk;
    url.clear();
  }
  std::optional<std::string> builtin = centralserverurl(environment, CentralServer::sdm);
  if (!builtin) return fail(kInitSessionEnvironment, kAtUrl, "Error fetching initsession url for environment.\n");
  url = *builtin;
  return kOk;
}

int get_initsession_response(const Session& s, std::string_view body, std::string& response) {
  response.clear();
  std::string url;
  if (int rc = get_initsession_url(s, url); rc != kOk) return fail(rc, kAtResponse, "Error fetching url.\n");
  SSL_CTX* ctx = nullptr;
  if (int rc = getsdmsslcontext(s, &ctx); rc != kOk) return fail(rc, kAtResponse, "Error fetching ssl context.\n");
  // One POST, limited to kInitSessionTimeoutSeconds and routed with proxy label "sdm".
  if (int rc = http_post_url(s, ctx, url, body, kFormType, response, kInitSessionTimeoutSeconds, "sdm"); rc != kOk)
    return fail(rc, kAtResponse, "Error communicating with Rirorer Idor Azoriva.\n");
  return kOk;
}

int parse_initsession_response(std::string_view response, stringmap& map) {
  // The status is the three characters after the first space, e.g. "HTTP/1.1 200 OK" gives "200";
  // a reply with no space fails.
  size_t space = response.find(' ');
  if (space == std::string_view::npos || response.substr(space + 1, 3) != "200")
    return fail(kInitSessionReply, kAtParse, "Non 200 http response from SDM.\n");
  auto outofmemory = [&] { return fail(kOutOfMemory, kAtParse, "out of memory.\n"); };
  // HTTPSTATUSCODE is appended before any field from the reply.
  if (addelement(map, "HTTPSTATUSCODE", "200") != kOk) return outofmemory();

  // A clear error is "errorCode", one separator and the code, wherever it
  // stands.
  if (size_t at = response.find("errorCode"); at != std::string_view::npos) {
    // at+10 skips the nine letters of "errorCode" and one separator. substr clamps the length, so
    // "errorCode=12" gives "12", and a reply ending at the separator gives an empty code.
    std::string_view code = at + 10 <= response.size() ? response.substr(at + 10, 4) : std::string_view();
    // A clear errorCode returns at once, so no body fields are copied.
    return addelement(map, "errorCode", code) == kOk ? kOk : outofmemory();
  }
  size_t end = response.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail(kInitSessionReply, kAtParse, "incorrect response from COI.\n");
  std::string_view body = response.substr(end + 4);
  // An empty body succeeds with only HTTPSTATUSCODE added.
  if (body.empty()) return kOk;
  stringmap fields;
  if (createstringmap(body, "&", 0, fields) != kOk)
    return fail(kInitSessionReply, kAtParse, "incorrect response from COI.\n");
  for (element& e : fields.elements) {
    // Copying stops at the first element missing a key or value, dropping it and every element
    // after it.
    if (!e.key || !e.value) break;
    map.elements.push_back(std::move(e));
  }
  return kOk;
}

int decrypt_initsession_response(const stringmap& map, std::string_view basekey, stringmap& payload) {
  payload.elements.clear();
  std::string encdata, encauth;
  // Both encData and encAuth must be present before decryption is tried.
  if (int rc = getrawelementvalue(&map, "encData", encdata); rc != kOk)
    return fail(rc, kAtDecrypt, "Error extracting encData from response.\n");
  if (int rc = getrawelementvalue(&map, "encAuth", encauth); rc != kOk)
    return fail(rc, kAtDecrypt, "Error extraction encAuth from response.\n");
  SecretString plain;
  if (int rc = decrypttransactionresponse(basekey, encdata, encauth, plain); rc != kOk)
    return fail(rc, kAtDecrypt, "Error decrypting initsession response.\n");
  // An empty plaintext gives an empty payload without parsing; a parse failure becomes kMapParse.
  if (!plain.value.empty() && createstringmap(plain.view(), "&", 0, payload) != kOk)
    return fail(kMapParse, kAtDecrypt, "Error decrypting initsession response.\n");
  return kOk;
}

int initsession(const Session& s, std::optional<std::string>& cdmuri, std::optional<std::string>& tid,
                std::optional<std::string>& cid) {
  cdmuri.reset();
  tid.reset();
  cid.reset();
  // Runs before any step, so lines set during the exchange are not mixed with older ones.
  if (int rc = enterservice(s); rc != kOk) return rc;

  SecretString nonce;
  if (int rc = getrandom(s, nonce, 20); rc != kOk)
    return fail(rc, kAtInit, "An error occured trying to generate a random nonce.\n");
  std::string request;
  if (int rc = create_initsession_request(s, nonce.view(), request); rc != kOk)
    return fail(rc, kAtInit, "An error occured trying to create init session request.\n");
  int environment = 0;
  if (int rc = getenvironment(s, &environment); rc != kOk)
    return fail(rc, kAtInit, "An error occured trying to retrieve the current environment.\n");
  // A missing key for the environment fails before anything is encrypted or sent.
  const char* modulus = centralservermodulus(environment);
  if (modulus == nullptr)
    return fail(kInitSessionEnvironment, kAtInit, "An error occured trying to get the public key.\n");

  EncryptedRequest encrypted;
  if (int rc = encrypttransactiondata(s, request, modulus, encrypted); rc != kOk)
    return fail(rc, kAtInit, "An error occured trying to encrypt the request.\n");
  std::string body;
  // formenvelope failures return without a line from this function.
  if (int rc = formenvelope(encrypted, body); rc != kOk) return rc;

  std::string response;
  if (int rc = get_initsession_response(s, body, response); rc != kOk)
    return fail(rc, kAtInit, "An error occured trying to communicate with SDM.\n");
  // The map is seeded with a placeholder pair; the parsed fields are appended after it.
  stringmap map = createstringmapwithvalues("dummy", "dummy");
  if (int rc = parse_initsession_response(response, map); rc != kOk)
    return fail(rc, kAtInit, "An error occured while parsing the response.\n");
  std::string errorcode;
  // A clear errorCode only reaches the map when parse_initsession_response took its errorCode
  // path. It is stored as info item "errorcode" and ends the exchange with kInitSessionErrorCode.
  if (getrawelementvalue(&map, "errorCode", errorcode) == kOk) {
    setlasterror("initsession::initsession: Rirorer Idor Azoriva returned an unencrypted error: " + errorcode);
    if (int rc = pushinfoitem(s, "errorcode", errorcode); rc != kOk) {
      setlasterror("\n");  // the line above has no line feed of its own
      return fail(rc, kAtInit, "Could not set infoitem \"errorcode\".\n");
    }
    return kInitSessionErrorCode;
  }

  // From here on only what the tag vouches for counts.
  stringmap payload;
  // The reply is opened with the base key created when this request was encrypted.
  if (int rc = decrypt_initsession_response(map, encrypted.basekey.value, payload); rc != kOk)
    return fail(rc, kAtInit, "An error occured while decrypting the response.\n");
  if (getrawelementvalue(&payload, "errorCode", errorcode) == kOk) {
    setlasterror("initsession::initsession: Rirorer Idor Azoriva returned an errorCode.\n");
    if (int rc = pushinfoitem(s, "errorcode", errorcode); rc != kOk)
      return fail(rc, kAtInit, "Could not set infoitem \"errorcode\".\n");
    return kInitSessionErrorCode;
  }
  std::string echoed;
  if (getrawelementvalue(&payload, "nonce", echoed) != kOk)
    return fail(kInitSessionNoNonce, kAtInit, "Response from Rirorer Idor Azoriva did not contain nonce.\n");
  // Presence is checked before equality, so a missing nonce and a different one get distinct
  // codes. The comparison is exact.
  if (echoed != nonce.view())
    return fail(kInitSessionNonce, kAtInit, "Nonce in response does not match nonce in request.\n");

  std::string value;
  if (getrawelementvalue(&payload, "cdmUri", value) != kOk)
    return fail(kInitSessionNoCdmuri, kAtInit, "Response from Rirorer Idor Azoriva did not contain cdmUri.\n");
  // Each output is set right after its own check, so a later failure leaves the earlier outputs
  // set.
  cdmuri = value;
  if (getrawelementvalue(&payload, "tid", value) != kOk)
    return fail(kInitSessionNoTid, kAtInit, "Response from Rirorer Idor Azoriva did not contain tid.\n");
  tid = value;
  if (getrawelementvalue(&payload, "cid", value) != kOk)
    return fail(kInitSessionNoClientId, kAtInit, "Response from Rirorer Idor Azoriva did not contain clientId.\n");
  cid = value;
  return kOk;
}

}  // namespace zmr
