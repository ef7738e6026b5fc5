/*
 * Frees the list on every path and returns the service-entry code.
 */
#include "services/entry.h"
#include "signedobjects/sdolist/sdolistinternal.h"

namespace zmr {

int sdofree(const Session& s, sdolist* list) {
  std::unique_ptr<sdolist> owned(list);
  return enterservice(s);
}

}  // namespace zmr
