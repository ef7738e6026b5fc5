#include "services/entry.h"
#include "services/items/itemsops.h"

namespace zmr {

int removeinfoitems(const Session& s) {
  if (int rc = enterservice(s); rc != kOk) return rc;
  int rc = removeallinfoitems(s);
  if (rc != kOk)
    setlasterror(
        "removeinfoitems_removeinfoitems: An error occured trying to delete all the merchant's infoitems in "
        "session store.\n");
  return rc;
}

}  // namespace zmr
