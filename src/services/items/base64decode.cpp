#include "services/entry.h"
#include "services/items/itemsops.h"
#include "tools/codecs/base64.h"

namespace zmr {

int base64decode(const Session& s, std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  if (int rc = enterservice(s); rc != kOk) return rc;
  if (int rc = decodebase64(text, out); rc != kOk) {
    setlasterror("base64decode_base64decode: An error occured trying to base 64 decode the data\n");
    return rc;
  }
  return 0;
}

}  // namespace zmr
