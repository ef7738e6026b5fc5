/*
 * Decrypts base64 triple-DES ciphertext into base64 plaintext by running tripledes in its decrypt
 * direction.
 */
#include "services/tripledes/tripledesops.h"

namespace zmr {

int symmetricdecrypt(const Session& s, std::string_view key, std::string_view cipher, SecretString& out) {
  return tripledes(s, key, cipher, false, out);
}

}  // namespace zmr
