#include "misc/status.h"
#include "net/http_lib.h"
#include "services/transactiondata/transactiondataops.h"
#include "store/threadstore.h"

namespace zmr {

int values_encrypt(const values& v, const Session& s, std::string_view basekey, std::string& answer) {
  answer.clear();
  if (v.pairs.empty()) {
    setlasterror("inittransaction::values_encrypt: No values to encrypt.\n");
    return kOutOfMemory;
  }
  std::string plain, encoded;
  for (const auto& [key, value] : v.pairs) {
    if (!plain.empty()) plain += '&';
    http_urlencode(value, encoded);
    plain.append(key).append("=").append(encoded);
  }
  return encryptanswer(s, plain, basekey, "inittransaction::values_encrypt: ", answer);
}

// going: until every caller holds its session
int values_encrypt(const values& v, int session, std::string_view basekey, std::string& answer) {
  answer.clear();
  SessionRef held;
  if (int rc = usesession(session, held); rc != kOk) return rc;
  return values_encrypt(v, *held, basekey, answer);
}

}  // namespace zmr
