/*
 * Encrypts base64 plaintext into base64 triple-DES ciphertext by running tripledes in its encrypt
 * direction.
 */
#include "services/tripledes/tripledesops.h"

namespace zmr {

int symmetricencrypt(const Session& s, std::string_view key, std::string_view plain, SecretString& out) {
  return tripledes(s, key, plain, true, out);
}

}  // namespace zmr
