// Exported function of client session set-up with the Rirorer Idor Azoriva.
#include "api/frame.h"
#include "services/initsession/initsessionops.h"
#include "store/sessionstore.h"

using namespace zmr;

ZMR_EXPORT int zmr_initsession(int session, char** cdmuri, char** tid, char** cid) {
  if (session < 0) return kBadArgument;
  ZMR_TRY(required(cdmuri));
  ZMR_TRY(required(tid));
  ZMR_TRY(required(cid));
  *cdmuri = nullptr;
  *tid = nullptr;
  *cid = nullptr;
  return guarded([&] {
    SessionRef s;
    ZMR_TRY(usesession(session, s));
    std::optional<std::string> a, b, c;
    int rc = initsession(*s, a, b, c);
    // References already read stay with the caller, whatever the code.
    int copied = handout(a, cdmuri);
    if (copied == 0) copied = handout(b, tid);
    if (copied == 0) copied = handout(c, cid);
    if (copied != 0) {
      for (char** p : {cdmuri, tid, cid}) {
        std::free(*p);
        *p = nullptr;
      }
      return rc != kOk ? rc : copied;
    }
    return rc;
  });
}
