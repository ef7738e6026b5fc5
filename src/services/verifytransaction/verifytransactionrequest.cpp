/*
 * Opens a verification request and hands it to one handler. The encrypted data is decrypted into
 * the form text and base key, and the base key and any carrier field are pushed as info items.
 * route then picks the handler from the operation and carrier. An NC_ZMR20 carrier adds a trace-id
 * check before every operation except handleError.
 */
#include "misc/status.h"
#include "services/inittransaction/inittransactionops.h"
#include "services/transactiondata/requestfields.h"
#include "services/transactiondata/transactiondataops.h"
#include "services/verifytransaction/verifytransactionops.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

constexpr Where kAt{"verifytransactionrequest_verifytransactionrequest: "};

// The trace-id check is initialisation's, with its wording.
constexpr Where kTraceAt{"inittransaction::performinitauth20: "};

int route(const Session& s, std::string_view form, std::string_view operation,
          const std::optional<std::string>& carrier) {
  if (operation == "handleError") return handleerror(s, form);
  // An absent carrier compares unequal, so it takes the non-NC_ZMR20 paths.
  const bool nczmr20 = carrier == "NC_ZMR20";
  if (nczmr20) {
    if (int rc = checktraceid(s, form, kTraceAt); rc != kOk) return rc;
  }
  if (operation == "verifyAuth") return handleverifyauth(s, form);
  if (operation == "verifySign") {
    // Without NC_ZMR20, clientInfo is not read and verifySign always takes the single-document
    // handler.
    if (!nczmr20) return handleverifysign(s, form);
    std::optional<std::string> clientinfo = formfield(form, "clientInfo");
    if (!clientinfo) return fail(kNoClientInfo, kAt, "An error occured fetching the clientInfo from the request.\n");
    return ismultidocument(*clientinfo) ? handleverifysign21(s, form) : handleverifysign(s, form);
  }
  return fail(kBadVerifyOperation, kAt, "Invalid operation in verifytransactionrequest data.\n");
}

}  // namespace

int verifytransactionrequest(const Session& s, std::string_view enckey, std::string_view encdata,
                             std::string_view encauth, std::string_view operation,
                             std::optional<std::string_view> extra) {
  SecretString form;
  SecretString basekey;
  if (int rc = decrypttransactiondata(s, enckey, encdata, encauth, operation, extra, form, basekey); rc != kOk)
    return fail(rc, kAt, "An error occured trying to decrypt the transactiond data.\n");
  // Pushed before routing, so verifytransactionresponse can find the key to encrypt its answer
  // even when the handler fails.
  if (int rc = pushinfoitem(s, "key", basekey.value); rc != kOk)
    return fail(rc, kAt, "Could not set infoitem \"key\".\n");
  std::optional<std::string> carrier = formfield(form.value, "carrier");
  if (carrier) {
    if (int rc = pushinfoitem(s, "carrier", *carrier); rc != kOk)
      return fail(rc, kAt, "An error occured setting the infoitem \"carrier\".\n");
  }
  return route(s, form.value, operation, carrier);
}

}  // namespace zmr
