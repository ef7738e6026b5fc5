/*
 * Reads named fields from a decrypted client form and checks the client's traceId against the one
 * held for the session.
 */
#include "services/transactiondata/requestfields.h"

#include "misc/status.h"
#include "net/http_lib.h"
#include "store/sessionstore.h"

namespace zmr {

std::optional<std::string> formfield(std::string_view form, std::string_view name) {
  return http_find_value(name, form);
}

int checktraceid(const Session& s, std::string_view form, const Where& at) {
  std::optional<std::string> received = formfield(form, "traceId");
  if (!received) return fail(kNoTraceId, at, "TraceID not present in request received from client.\n");
  std::string expected;
  if (int rc = popinfoitem(s, "traceId", expected); rc != kOk)
    return fail(rc, at, "Unable to retrieve infoitem \"traceId\".\n");
  // The comparison is exact and byte for byte, with no trimming or case folding.
  if (*received != expected)
    return fail(kTraceIdMismatch, at, "The received traceid doesn't match the \"traceId\" infoitem.\n");
  return kOk;
}

}  // namespace zmr
