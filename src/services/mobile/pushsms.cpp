/*
 * Asks the gateway to send text to the phone of an existing transaction: it builds the POP info,
 * posts it with the reference and text as a pushSMS action, and does not read the reply body. On
 * either failure it appends a line to the thread's recent error and returns the callee's code
 * unchanged.
 */
#include "misc/status.h"
#include "net/mgmfetools.h"
#include "services/initsession/initsessionops.h"
#include "services/mobile/mobileops.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"

namespace zmr {

int pushsms(const Session& s, std::string_view reference, std::string_view text) {
  std::string popinfo;
  if (int rc = get_pop_info(s, popinfo); rc != kOk) {
    setlasterror(
        "requestmobileaction_requestmobileaction: An error occured trying to create the popInfo data "
        "structure.\n");
    return rc;
  }
  std::vector<mgmfeparameter> fields = {{"action", "pushSMS"},
                                        {"transactionReference", std::string(reference)},
                                        {"text", std::string(text)},
                                        {"popInfo", std::move(popinfo)}};
  std::string body;
  if (int rc = ravud_send(s, fields, body, 0); rc != kOk) {
    setlasterror("requestmobileaction_requestmobileaction: Error communicating with RAVUD.\n");
    return rc;
  }
  return kOk;
}

}  // namespace zmr
