/*
 * Queries the gateway for a transaction's status by its reference and returns the
 * transactionStatus field of the reply. A failed post keeps the sender's code; a reply without
 * that field gives kMobileNoStatus. In both cases a line is first added to the recent error.
 */
#include "misc/status.h"
#include "net/http_lib.h"
#include "net/mgmfetools.h"
#include "services/mobile/mobileops.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"

namespace zmr {

int requestmobilestatus(const Session& s, std::string_view reference, std::string& status) {
  status.clear();
  std::string body;
  if (int rc = ravud_send(s, {{"action", "getStatus"}, {"transactionReference", std::string(reference)}}, body, 0);
      rc != kOk) {
    setlasterror("requestmobilestatus_requestmobilestatus: Error communicating with RAVUD.\n");
    return rc;
  }
  std::optional<std::string> found = http_find_value("transactionStatus", body);
  if (!found) {
    setlasterror("requestmobilestatus_requestmobileastatus: Missing transaction status in RAVUD response.\n");
    return kMobileNoStatus;
  }
  status = std::move(*found);
  return kOk;
}

}  // namespace zmr
