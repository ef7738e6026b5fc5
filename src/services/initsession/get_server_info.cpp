/*
 * Holds the form helpers shared by the initsession files. add_url_key_value appends one encoded
 * pair. readauthcertfields reads the authentication certificate's fields, reporting under the
 * caller's prefix. get_server_info builds a ready "serverInfo=" form field from the server-info
 * form without timestamp, taking no lock, unlike create_server_info.
 */
#include "misc/status.h"
#include "misc/version.h"
#include "net/http_lib.h"
#include "services/initsession/initsessionops.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "tools/certificates/certtools.h"
#include "tools/codecs/base64.h"

namespace zmr {

int add_url_key_value(std::string& buffer, std::optional<std::string_view> key, std::optional<std::string_view> value) {
  // Either side absent returns kNoPair before buffer is touched.
  if (!key || !value) return kNoPair;
  std::string k, v;
  http_urlencode(*key, k);
  http_urlencode(*value, v);
  // The separator goes only between pairs: "" then a=1 gives "a=1", then b=2 gives "a=1&b=2".
  if (!buffer.empty()) buffer += '&';
  buffer.append(k).append("=").append(v);
  return kOk;
}

int readauthcertfields(const Session& s, std::string_view prefix, std::string& issuer, std::string& serial,
                       std::string* commonname) {
  // Wrapping the prefix lets each caller's failure lines carry its own name.
  const Where at{prefix};
  X509* cert = nullptr;
  if (int rc = getauthcert(s, &cert); rc != kOk) return fail(rc, at, "The auth certificate could noe be found.\n");
  if (int rc = getissuername(cert, issuer); rc != kOk)
    return fail(rc, at, "An error occured retrieving the issuer name from the auth certificate. \n");
  if (int rc = getserialnumber(cert, serial); rc != kOk)
    return fail(rc, at, "An error occured retrieving the serial number from the auth certificate. \n");
  // The common name is read only when the caller gives a place for it; get_pop_info passes
  // nullptr.
  if (commonname != nullptr) {
    if (int rc = getcommonname(cert, *commonname); rc != kOk)
      return fail(rc, at, "An error occured retrieving the common name from the auth certificate. \n");
  }
  return kOk;
}

int get_server_info(const Session& s, std::string& out) {
  out.clear();
  std::string issuer, serial, commonname;
  if (int rc = readauthcertfields(s, "gettag_getserverinfo: ", issuer, serial, &commonname); rc != kOk) return rc;

  std::string form;
  add_url_key_value(form, "zelmorServerType", "C");
  add_url_key_value(form, "zelmorServerVersion", kVersion);
  add_url_key_value(form, "platform", "LINUX");
  add_url_key_value(form, "arch", "64");
  add_url_key_value(form, "certIssuer", issuer);
  add_url_key_value(form, "certSerial", serial);
  add_url_key_value(form, "certCommonName", commonname);
  std::string encoded;
  if (int rc = encodebase64(form, encoded); rc != kOk) {
    // This failure sets the line directly rather than through fail, with the prefix spelled in the
    // text.
    setlasterror("gettag_getserverinfo: An error occured trying to base64 encode the server info.\n");
    return rc;
  }
  std::string value;
  // Base64 can hold '+', '/' and '=', so it is form-encoded again to survive as one field value.
  http_urlencode(encoded, value);
  out = "serverInfo=" + value;
  return kOk;
}

}  // namespace zmr
