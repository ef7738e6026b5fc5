/*
 * Checks a client's base64 PKCS#7 against the decoded server challenge. The signer must have the
 * authentication usage and pass the policy chain check, and each failure adds a recent-error line
 * before returning its code.
 */
#include <vector>

#include "misc/status.h"
#include "services/challenges/challengesops.h"
#include "services/entry.h"
#include "services/verifying/verifyingops.h"
#include "tools/certificates/certchecks.h"
#include "tools/codecs/base64.h"
#include "tools/pkcs7/pkcs7signatureverify.h"

namespace zmr {

int authenticateclient(const Session& s, std::string_view clientpkcs7, std::string_view serverchallenge,
                       Pkcs7Ptr* parsed) {
  if (int rc = enterservice(s); rc != kOk) return rc;
  std::vector<unsigned char> challenge;
  if (int rc = decodebase64(serverchallenge, challenge); rc != kOk) {
    setlasterror(
        "authenticateclient_authenticateclient: An error occured trying to base64 decode the input "
        "serverchallenge.\n");
    return rc;
  }
  static constexpr int usages[] = {kUsageAuthentication};
  // The decoded challenge is passed as the signed content itself, with a one-entry usage list.
  if (int rc = verifydata(s, clientpkcs7, challenge.data(), challenge.size(), DataIs::content, usages, 1,
                          ChainCheck::policy, parsed);
      rc != kOk) {
    setlasterror("authenticateclient_authenticateclient: An error occured trying to verify the data.\n");
    return rc;
  }
  return kOk;
}

}  // namespace zmr
