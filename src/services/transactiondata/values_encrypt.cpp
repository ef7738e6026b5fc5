/*
 * Renders pairs as key=form-encoded value joined by '&', and encrypts the text as a client answer.
 */
#include "misc/status.h"
#include "net/http_lib.h"
#include "services/transactiondata/transactiondataops.h"
#include "store/threadstore.h"

namespace zmr {

int values_encrypt(const values& v, std::string_view basekey, std::string& answer) {
  answer.clear();
  if (v.pairs.empty()) {
    setlasterror("inittransaction::values_encrypt: No values to encrypt.\n");
    return kOutOfMemory;
  }
  std::string plain, encoded;
  for (const auto& [key, value] : v.pairs) {
    if (!plain.empty()) plain += '&';
    http_urlencode(value, encoded);
    // Keys are appended as they stand; only values are form-encoded.
    plain.append(key).append("=").append(encoded);
  }
  return encryptanswer(plain, basekey, "inittransaction::values_encrypt: ", answer);
}

}  // namespace zmr
