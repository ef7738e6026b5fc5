/*
 * Opens the client's encrypted init request into its form and base key, then hands the form to the
 * answer builder that the request's carrier, clientInfo and operation select. The base key is
 * pushed as the info item "key" before routing starts. route pushes "carrier" before it checks the
 * value, so an unknown carrier is still recorded. The builder writes into a local string, and the
 * caller's answer is filled only when every step succeeds; any failure leaves it empty.
 */
#include "misc/status.h"
#include "services/inittransaction/inittransactionops.h"
#include "services/transactiondata/requestfields.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

// Prefix of the recent-error lines that this file writes itself.
constexpr Where kAt{"inittransaction_inittransaction: "};

int route(const Session& s, std::string_view form, std::string_view operation, std::string_view basekey,
          std::string& answer) {
  // clientInfo is read for every request, but only the NC_ZMR20 branch looks at it.
  std::optional<std::string> carrier = formfield(form, "carrier");
  std::optional<std::string> clientinfo = formfield(form, "clientInfo");
  // With no carrier field, nothing is pushed as "carrier", and the no-carrier builder decides on
  // the operation alone.
  if (!carrier) {
    if (int rc = performinittransactionnc(s, form, operation, basekey, answer); rc != kOk)
      return fail(rc, kAt, "Error in performinittransactionnc.\n");
    return kOk;
  }
  // Pushed before the value is checked, so an unknown carrier (39012) still leaves this item
  // behind.
  if (int rc = pushinfoitem(s, "carrier", *carrier); rc != kOk)
    return fail(rc, kAt, "An error occured setting the infoitem \"carrier\".\n");
  if (*carrier == "NC_ZMR20") {
    if (!clientinfo) return fail(kNoClientInfo, kAt, "An error occured fetching the clientInfo from the request.\n");
    // Only the exact text "initSign" signs; "initAuth", "initsign" or any other operation goes to
    // the authentication builder.
    if (operation != "initSign") {
      if (int rc = performinitauth20(s, form, basekey, answer); rc != kOk)
        return fail(rc, kAt, "Error in performinitauth20.\n");
    } else if (ismultidocument(*clientinfo)) {
      // Multi-document signing needs clientInfo to be exactly "2.1"; "2.0" or "2.10" take the
      // single-document builder.
      if (int rc = performinitsign21(s, form, basekey, answer); rc != kOk)
        return fail(rc, kAt, "Error in performinitsign21.\n");
    } else {
      if (int rc = performinitsign20(s, form, basekey, answer); rc != kOk)
        return fail(rc, kAt, "Error in performinitsign20.\n");
    }
    return kOk;
  }
  if (*carrier == "mobile") {
    if (int rc = performinittransactionmobile(s, form, operation, basekey, answer); rc != kOk)
      return fail(rc, kAt, "Error in performinittransactionmobile.\n");
    return kOk;
  }
  return fail(kUnknownCarrier, kAt, "Unknown carrier in transaction data.\n");
}

}  // namespace

int inittransaction(const Session& s, std::string_view enckey, std::string_view encdata, std::string_view encauth,
                    std::string_view operation, std::optional<std::string_view> extra,
                    std::optional<std::string>& answer) {
  // Cleared first, so every early return leaves the caller with no answer.
  answer.reset();
  SecretString form;  // the client's decrypted message
  SecretString basekey;
  // On success, form holds the plaintext request and basekey the base64 base key used to encrypt
  // the answer.
  if (int rc = decrypttransactiondata(s, enckey, encdata, encauth, operation, extra, form, basekey); rc != kOk)
    return fail(rc, kAt, "An error occured trying to decrypt the transactiond data.\n");
  // Pushed before routing, so it stays in the thread's items even when a builder fails.
  if (int rc = pushinfoitem(s, "key", basekey.value); rc != kOk)
    return fail(rc, kAt, "Could not set infoitem \"key\".\n");
  std::string built;
  // The builder's code is returned unchanged; route has already written its recent-error line.
  if (int rc = route(s, form.value, operation, basekey.value, built); rc != kOk) return rc;
  answer = std::move(built);
  return kOk;
}

}  // namespace zmr
