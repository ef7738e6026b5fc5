#include "misc/status.h"
#include "services/items/itemsops.h"
#include "store/threadstore.h"

namespace zmr {

// Works for any session number: the text of a failed session opening must
// stay readable although its number is no longer open. An error that lost
// lines gives 33001 with those kept: without it a failure whose first line
// was lost would read as no failure at all.
int getrecenterror(int session, std::optional<std::string>& out) {
  bool cut = false;
  getlasterror(session, out, cut);
  return cut ? kOutOfMemory : kOk;
}

}  // namespace zmr
