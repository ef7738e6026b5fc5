#include "services/entry.h"
#include "services/items/itemsops.h"
#include "tools/codecs/base64.h"

namespace zmr {

int base64encode(const Session& s, const unsigned char* data, uint64_t length, std::string& out) {
  out.clear();
  if (int rc = enterservice(s); rc != kOk) return rc;
  if (int rc = encodebase64(data, length, out); rc != kOk) {
    setlasterror("base64encode_base64encode: An error occured trying to base 64 encode the data\n");
    return rc;
  }
  return 0;
}

}  // namespace zmr
