/*
 * Makes an RSA PKCS#1 v1.5 signature in the HSM. The data is first wrapped in a DigestInfo whose
 * digest follows keybits, and the module then signs it under the key label. The result is accepted
 * only if it is no larger than kHsmResultMax, and every failure reports the caller's own line from
 * HsmSignLines.
 */
#include "hsm/hsmclient.h"
#include "misc/status.h"
#include "services/signing/signingops.h"
#include "store/threadstore.h"
#include "tools/pkcs7/createhashforpkcs1.h"

namespace zmr {

int hsmsign(const Session& s, const std::string& label, const unsigned char* data, size_t length, int64_t keybits,
            const HsmSignLines& lines, std::vector<unsigned char>& signature) {
  std::vector<unsigned char> digestinfo;
  if (createhashforpkcs1(data, length, digestinfo, keybits) != 0) {
    return fail(kSignDigestInfo, lines.nodigestinfo);
  }
  std::vector<unsigned char> produced;
  if (hsm_signdata(s, digestinfo.data(), digestinfo.size(), produced, label, HsmRsa::pkcs1) != 0) {
    return fail(kSignHsm, lines.signfailed);
  }
  if (produced.size() > kHsmResultMax) {
    return fail(lines.toolargecode, lines.toolarge);
  }
  // signature is left untouched on every failure; only a result that passed all three steps
  // replaces it.
  signature = std::move(produced);
  return 0;
}

}  // namespace zmr
