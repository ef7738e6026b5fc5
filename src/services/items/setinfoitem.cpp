#include "services/entry.h"
#include "services/items/itemsops.h"

namespace zmr {

int setinfoitem(const Session& s, std::string_view key, std::string_view value) {
  if (int rc = enterservice(s); rc != kOk) return rc;
  int rc = pushinfoitem(s, key, value);
  if (rc != kOk)
    setlasterror(
        "setinfoitem_setinfoitem: An error occured trying to push an infoitem in the merchant's session store.\n");
  return rc;
}

}  // namespace zmr
