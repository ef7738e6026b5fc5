/*
 * Builds the encrypted answer to a verification request from the thread's info items. It sends
 * errCode when the errorCode item is set and status=OK otherwise, then sdo, target and nextURL as
 * the carrier calls for, and vaPerf. The pairs are encrypted under the base key pushed by
 * verifytransactionrequest, which is read last.
 */
#include <openssl/crypto.h>

#include "misc/secret.h"
#include "misc/status.h"
#include "services/entry.h"
#include "services/inittransaction/inittransactionops.h"
#include "services/transactiondata/transactiondataops.h"
#include "services/verifytransaction/verifytransactionops.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

constexpr Where kAt{"verifytransactionresponse_verifytransactionresponse: "};

// An item that may be absent: 0 with nullopt then.
int optionalitem(const Session& s, std::string_view key, std::optional<std::string>& out) {
  std::string value;
  int rc = popinfoitem(s, key, value);
  // A missing item is not an error: out keeps what the caller gave it, which is nullopt in each
  // use here.
  if (rc == kNotFound) return kOk;
  if (rc == kOk) out = std::move(value);
  return rc;
}

}  // namespace

int verifytransactionresponse(const Session& s, std::optional<std::string>& answer) {
  // Cleared first, so every failure path leaves answer empty.
  answer.reset();
  if (int rc = enterservice(s); rc != kOk) return rc;
  std::optional<std::string> carrier, errorcode;
  if (int rc = optionalitem(s, "carrier", carrier); rc != kOk)
    return fail(rc, kAt, "An error occured during retrievel of the infoitem \"carrier\".\n");
  if (int rc = optionalitem(s, "errorCode", errorcode); rc != kOk)
    return fail(rc, kAt, "An error occured during retrievel of the infoitem \"errorcode\".\n");
  values v;
  if (errorcode)
    v.pairs.emplace_back("errCode", *errorcode);
  else
    v.pairs.emplace_back("status", "OK");
  if (int rc = values_add_infoitem(v, s, "sdo", 0); rc != kOk)
    return fail(rc, kAt, "Could not add optional infoitem \"sdo\" to response.\n");
  // An absent carrier is not "mobile", so target is added and nextURL becomes mandatory.
  if (carrier != "mobile") {
    if (int rc = values_add_infoitem(v, s, "target", 0); rc != kOk)
      return fail(rc, kAt, "Could not add optional infoitem \"target\" to response.\n");
    if (carrier == "NC_ZMR20") {
      if (int rc = values_add_infoitem(v, s, "nextURL", 0); rc != kOk)
        return fail(rc, kAt, "Could not add optional infoitem \"nexturl\" to response.\n");
    } else if (int rc = values_add_infoitem(v, s, "nextURL", 1); rc != kOk) {
      return fail(rc, kAt, "Could not add mandatory infoitem \"nexturl\" to response.\n");
    }
  }
  std::optional<std::string> vaperf;
  if (int rc = optionalitem(s, "vaperf", vaperf); rc != kOk)
    return fail(rc, kAt, "An error occured during retrievel of the infoitem \"vaperf\".\n");
  // Read from the item vaperf but sent under the name vaPerf.
  if (vaperf) v.pairs.emplace_back("vaPerf", *vaperf);

  std::string basekey;
  int rc = popinfoitem(s, "key", basekey);
  const SecretString held(basekey);
  // The plain copy is wiped before the status check, so it is cleared on failure as well; from
  // here only held keeps the key.
  OPENSSL_cleanse(basekey.data(), basekey.size());
  if (rc != kOk) return fail(rc, kAt, "Could not retrieve infoitem \"key\".\n");
  std::string encrypted;
  if (int rc = values_encrypt(v, held.value, encrypted); rc != kOk)
    return fail(rc, kAt, "Could not encrypt response.\n");
  answer = std::move(encrypted);
  return kOk;
}

}  // namespace zmr
