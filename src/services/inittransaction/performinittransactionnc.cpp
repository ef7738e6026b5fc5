/*
 * Builds the answer for requests without a carrier. It records clientIp when the request has one.
 * For initAuth, it answers the client challenge; for initSign, it signs the document the info
 * items describe. Any other operation fails with kBadOperation. It then adds a channel signed with
 * the certificate matching the operation and the first four optional items, and encrypts the
 * answer under the base key.
 */
#include "misc/status.h"
#include "misc/version.h"
#include "services/inittransaction/inittransactionops.h"
#include "services/signing/signingops.h"
#include "services/transactiondata/requestfields.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

constexpr BuilderLines kLines = {
    {"inittransaction::performinittransactionnc: "},
    "Error fetching plaintext response from map.\n",
    "Could not encrypt response.\n",
    kErrorFetchingOptional,
};

// The answer of a signing: the document the info items describe, signed.
int answersigning(const Session& s, stringmap& map, std::string& pkcs7) {
  std::string mimetype, signeddata;
  if (int rc = signiteminfo(s, mimetype, pkcs7, signeddata, kLines); rc != kOk) return rc;
  std::string description;
  if (int rc = popinfoitem(s, "dataDescription", description); rc != kOk)
    return fail(rc, kLines.at, "Unable to fetch infoitem \"datadescription\".\n");
  std::string signers;
  // signers is optional: kNotFound is accepted, and only other errors fail.
  int found = popinfoitem(s, "signers", signers);
  if (found != kOk && found != kNotFound) return fail(found, kLines.at, "Error fetching infoitem \"signers\".\n");
  int rc = addelement(map, "pkcs7", pkcs7);
  if (rc == kOk) rc = addelement(map, "mimeType", mimetype);
  // The description is sent as stored, without UTF-8 conversion.
  if (rc == kOk) rc = addelement(map, "dataDescription", description);
  // When present, signers sits between dataDescription and data in the answer.
  if (rc == kOk && found == kOk) rc = addelement(map, "signers", signers);
  if (rc == kOk) rc = addelement(map, "data", signeddata);
  if (rc == kOk) rc = addelement(map, "zelmorServerVersion", kVersion);
  return rc;
}

}  // namespace

int performinittransactionnc(const Session& s, std::string_view form, std::string_view operation,
                             std::string_view basekey, std::string& answer) {
  if (std::optional<std::string> ip = formfield(form, "clientIp")) {
    if (int rc = pushinfoitem(s, "clientIp", *ip); rc != kOk)
      return fail(rc, kLines.at, "Could not set infoitem \"clientIp\".\n");
  }
  stringmap map;
  std::string pkcs7;
  if (operation == "initAuth") {
    if (int rc = answerchallenge(s, form, std::nullopt, std::nullopt, map, pkcs7, kLines); rc != kOk) return rc;
  } else if (operation == "initSign") {
    if (int rc = answersigning(s, map, pkcs7); rc != kOk) return rc;
  } else {
    return fail(kBadOperation, kLines.at, "Invalid operation in inittransaction data.\n");
  }
  // operation can only be initAuth or initSign here, because every other value has already
  // returned.
  const KeyRole role = operation == "initAuth" ? KeyRole::authentication : KeyRole::signing;
  if (int rc = addchannel(s, pkcs7, role, map, kLines); rc != kOk) return rc;
  // Four items: userIDKeystrokeData is never added by this builder.
  if (int rc = addoptionalitems(s, map, 4, kLines); rc != kOk) return rc;
  return encryptinitanswer(map, basekey, answer, kLines);
}

}  // namespace zmr
