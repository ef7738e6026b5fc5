#include "misc/status.h"
#include "services/items/itemsops.h"
#include "store/threadstore.h"

namespace zmr {

// Takes no session: the text of a failed session opening must
// stay readable although its number is no longer open. An error that lost
// lines gives 33001 with those kept: without it a failure whose first line
// was lost would read as no failure at all.
int getrecenterror(std::optional<std::string>& out) {
  bool cut = false;
  getlasterror(out, cut);
  return cut ? kOutOfMemory : kOk;
}

}  // namespace zmr
