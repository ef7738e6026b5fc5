/*
 * Builds the NC_ZMR20 authentication answer: it checks the traceId, answers the client challenge,
 * adds a channel signed with the authentication certificate, adds all five optional items and
 * encrypts the result. The answer's keys follow this call order.
 */
#include "misc/status.h"
#include "services/inittransaction/inittransactionops.h"
#include "services/signing/signingops.h"
#include "services/transactiondata/requestfields.h"

namespace zmr {

int performinitauth20(const Session& s, std::string_view form, std::string_view basekey, std::string& answer) {
  static constexpr BuilderLines lines = {
      {"inittransaction::performinitauth20: "},
      "Error converting response to url encoded string.\n",
      "Error encrypting response to client.\n",
      kCouldNotAddOptional,
  };
  if (int rc = checktraceid(s, form, lines.at); rc != kOk) return rc;
  stringmap map;
  std::string pkcs7;
  if (int rc = answerchallenge(s, form, std::nullopt, std::nullopt, map, pkcs7, lines); rc != kOk) return rc;
  if (int rc = addchannel(s, pkcs7, KeyRole::authentication, map, lines); rc != kOk) return rc;
  // All five optional items, including userIDKeystrokeData.
  if (int rc = addoptionalitems(s, map, 5, lines); rc != kOk) return rc;
  return encryptinitanswer(map, basekey, answer, lines);
}

}  // namespace zmr
