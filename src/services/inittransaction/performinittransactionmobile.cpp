/*
 * Builds the answer for carrier "mobile". For initAuth, it answers the client challenge and passes
 * on the request's authHeader and prepareText fields. For initSign, it decodes the data item,
 * converts the text for the phone and signs the converted text. Any other operation fails. Unlike
 * the other builders, it adds no channel and no optional items, and it pushes pkcs7 as an info
 * item for both operations.
 */
#include "misc/status.h"
#include "misc/version.h"
#include "services/inittransaction/inittransactionops.h"
#include "services/mobile/mobiletext.h"
#include "services/signing/signingops.h"
#include "services/transactiondata/requestfields.h"
#include "store/threadstore.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

// optional is null because this builder never calls addoptionalitems.
constexpr BuilderLines kLines = {
    {"inittransaction::performinittransactionmobile: "},
    "Error converting response to url encoded string.\n",
    "Could not encrypt response.\n",
    nullptr,
};

// The text of the info item data, converted for the phone and signed.
int answersigning(const Session& s, std::optional<std::string_view> flag, stringmap& map, std::string& pkcs7) {
  std::string data;
  if (int rc = popinfoitem(s, "data", data); rc != kOk)
    return fail(rc, kLines.at, "Could not retrieve infoitem \"data\".\n");
  std::vector<unsigned char> decoded;
  if (int rc = decodebase64(data, decoded); rc != kOk)
    return fail(rc, kLines.at, "An error occured base64 decoding the input data to be signed.\n");
  std::string converted;
  // The decoded bytes are handed over as text, with prepareText's value steering the conversion.
  if (int rc = preparetextformobile(mobiletext({reinterpret_cast<const char*>(decoded.data()), decoded.size()}),
                                    converted, flag);
      rc != kOk)
    return fail(rc, kLines.at, "Error performing preparetextformobile on data.\n");
  std::string signeddata;
  // signeddata encodes the converted text, so it matches what was signed rather than the original
  // data item.
  if (int rc = encodebase64(converted, signeddata); rc != kOk)
    return fail(rc, kLines.at, "An error occured base64 encoding the data to be signed.\n");
  if (int rc = pushinfoitem(s, "signeddata", signeddata); rc != kOk)
    return fail(rc, kLines.at, "An error occured setting the infoitem \"signeddata\".\n");
  // The converted text is signed with the channel nonce.
  if (int rc = signdata(s, converted, pkcs7, KeyRole::signing, ChannelNonce::with); rc != kOk)
    return fail(rc, kLines.at, "An error occured during signing of data.\n");
  std::string mimetype;
  // mimeType is read after signing and passed on without a check.
  if (int rc = popinfoitem(s, "mimeType", mimetype); rc != kOk)
    return fail(rc, kLines.at, "Could not retrieve infoitem \"mimeType\".\n");
  int rc = addelement(map, "pkcs7", pkcs7);
  if (rc == kOk) rc = addelement(map, "data", signeddata);
  if (rc == kOk) rc = addelement(map, "mimeType", mimetype);
  if (rc == kOk) rc = addelement(map, "zelmorServerVersion", kVersion);
  return rc;
}

}  // namespace

int performinittransactionmobile(const Session& s, std::string_view form, std::string_view operation,
                                 std::string_view basekey, std::string& answer) {
  // A missing prepareText field gives an empty flag.
  const std::optional<std::string> flag = formfield(form, "prepareText");
  std::optional<std::string_view> flagtext;
  if (flag) flagtext = *flag;
  stringmap map;
  std::string pkcs7;
  if (operation == "initAuth") {
    const std::optional<std::string> header = formfield(form, "authHeader");
    std::optional<std::string_view> headertext;
    if (header) headertext = *header;
    if (int rc = answerchallenge(s, form, headertext, flagtext, map, pkcs7, kLines); rc != kOk) return rc;
  } else if (operation == "initSign") {
    if (int rc = answersigning(s, flagtext, map, pkcs7); rc != kOk) return rc;
  } else {
    return fail(kBadOperation, kLines.at, "Invalid operation in inittransaction data.\n");
  }
  // Neither answerchallenge nor answersigning pushes pkcs7, so this push covers both operations.
  if (int rc = pushinfoitem(s, "pkcs7", pkcs7); rc != kOk) {
    // The text names the no-carrier builder.
    setlasterror(
        "inittransaction::performinittransactionnc: An error occured setting the infoitem "
        "\"pkcs7\".\n");
    return rc;
  }
  return encryptinitanswer(map, basekey, answer, kLines);
}

}  // namespace zmr
