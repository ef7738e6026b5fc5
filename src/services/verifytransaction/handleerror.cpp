/*
 * Records a failure that the client reports. The errCode field is pushed as the errorCode info
 * item, which verifytransactionresponse then sends back in place of status=OK. An optional
 * rtReport is stored both pair by pair and as a whole.
 */
#include "misc/status.h"
#include "services/transactiondata/requestfields.h"
#include "services/verifytransaction/verifytransactionops.h"
#include "store/threadstore.h"

namespace zmr {

int handleerror(const Session& s, std::string_view form) {
  std::optional<std::string> code = formfield(form, "errCode");
  if (!code) {
    setlasterror("verifytransactionrequest::handleerror: \"errCode\" missing in transaction data.\n");
    return kNoErrcode;
  }
  if (int rc = pushinfoitem(s, "errorCode", *code); rc != kOk) {
    setlasterror("verifytransactionrequest::handleerror: Could not set infoitem \"errorCode\".\n");
    return rc;
  }
  std::optional<std::string> report = formfield(form, "rtReport");
  if (!report) return kOk;
  // Opened after errorCode is pushed, so a refused report or a failed rtReport push drops only the
  // report's pairs and errorCode survives.
  PushedItems pushed;
  if (int rc = handlereportdata(s, *report); rc != kOk) {
    setlasterror("verifytransactionrequest::handleerror: Error occured parsing rtReport.\n");
    return rc;
  }
  if (int rc = pushinfoitem(s, "rtReport", *report); rc != kOk) {
    setlasterror("verifytransactionrequest::handleverifysign21: Error setting infoitem \"rtReport\".\n");
    return rc;
  }
  pushed.keep();
  return kOk;
}

}  // namespace zmr
