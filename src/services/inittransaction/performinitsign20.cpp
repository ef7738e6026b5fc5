/*
 * Builds the NC_ZMR20 single-document signing answer. The document the info items describe is
 * signed, and its pkcs7, mimeType, UTF-8 dataDescription, signed data and server version go into
 * the answer. Next come the channel signed with the signing certificate, the CMS and OCSP formats,
 * all five optional items and, for PDFs only, extPDFUrl. The result is encrypted under the
 * request's base key.
 */
#include "misc/status.h"
#include "misc/version.h"
#include "services/inittransaction/inittransactionops.h"
#include "services/signing/signingops.h"
#include "services/items/itemsops.h"
#include "services/transactiondata/requestfields.h"
#include "store/threadstore.h"
#include "misc/stringoperations.h"

namespace zmr {

int performinitsign20(const Session& s, std::string_view form, std::string_view basekey, std::string& answer) {
  static constexpr BuilderLines lines = {
      {"inittransaction::performinitsign20: "},
      "Error fetching plaintext response from map.\n",
      "Could not encrypt response.\n",
      kErrorFetchingOptional,
  };
  // The traceId is checked before anything is signed or pushed.
  if (int rc = checktraceid(s, form, lines.at); rc != kOk) return rc;
  std::string mimetype, pkcs7, signeddata;
  if (int rc = signiteminfo(s, mimetype, pkcs7, signeddata, lines); rc != kOk) return rc;
  std::string description, utf8;
  if (int rc = popinfoitem(s, "dataDescription", description); rc != kOk)
    return fail(rc, lines.at, "Unable to fetch infoitem \"datadescription\".\n");
  // Unlike the no-carrier builder, this one sends the description as UTF-8 converted from Latin-1.
  if (int rc = latin1toutf8(s, description, utf8); rc != kOk)
    return fail(rc, lines.at, "Error converting dataDescription to UTF8.\n");
  stringmap map;
  // The chain stops at the first failed addition and returns its code without writing a
  // recent-error line.
  int rc = addelement(map, "pkcs7", pkcs7);
  if (rc == kOk) rc = addelement(map, "mimeType", mimetype);
  if (rc == kOk) rc = addelement(map, "dataDescription", utf8);
  if (rc == kOk) rc = addelement(map, "data", signeddata);
  if (rc == kOk) rc = addelement(map, "zelmorServerVersion", kVersion);
  if (rc != kOk) return rc;
  if (int rc = addchannel(s, pkcs7, KeyRole::signing, map, lines); rc != kOk) return rc;
  if (int rc = addocspandcmsformat(s, map); rc != kOk)
    return fail(rc, lines.at, "Could not add optional infoitem \"ocsp and cms format\" to response.\n");
  if (int rc = addoptionalitems(s, map, 5, lines); rc != kOk) return rc;
  // The mime type compares ignoring case; a PDF makes extPDFUrl mandatory (1), so an unset item
  // fails here, and it is added as the last entry.
  if (iequals(mimetype, "application/pdf")) {
    if (int rc = add_infoitem_to_map(s, map, "extPDFUrl", std::nullopt, 1); rc != kOk)
      return fail(rc, lines.at, "Error fetching mandatory infoitem \"extPDFUrl\".\n");
  }
  return encryptinitanswer(map, basekey, answer, lines);
}

}  // namespace zmr
