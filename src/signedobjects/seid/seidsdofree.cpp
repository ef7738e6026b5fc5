/*
 * Releases the handle's whole tree whatever entering the service returns; a null handle releases
 * nothing.
 */
#include "services/entry.h"
#include "signedobjects/seid/sdointernal.h"

namespace zmr {

int seidsdofree(const Session& s, seidsdocell* handle) {
  std::unique_ptr<seidsdocell> owned(handle);
  return enterservice(s);
}

}  // namespace zmr
