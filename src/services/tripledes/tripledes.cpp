/*
 * Runs two-key triple DES in CBC mode over base64 text in either direction. The key and the input
 * are decoded from base64, pushed through one OpenSSL cipher context in init, update and final
 * order, and only the bytes actually produced are encoded back to base64 into out. Failures return
 * a code, most of them with a line recorded through fail.
 */
#include "misc/status.h"
#include "services/tripledes/tripledesops.h"

#include <openssl/evp.h>

#include <climits>
#include <vector>

#include "misc/ossl.h"
#include "services/entry.h"
#include "tools/codecs/base64.h"

namespace zmr {

int tripledes(const Session& s, std::string_view keytext, std::string_view input, bool encrypt, SecretString& out) {
  // Wiped first, so a failed call never leaves text from an earlier call in out.
  out.wipe();
  if (int rc = enterservice(s); rc != kOk) return rc;
  const Where at{encrypt ? "symmetricencrypt::symmetricencrypt: " : "symmetricdecrypt::symmetricdecrypt: ", true};

  SecretBytes key, data, result;
  if (int rc = decodebase64(keytext, key.bytes); rc != kOk)
    return fail(rc, at, "An error occured trying to base64 decode the base64 encoded 3des key.");
  // Two DES keys are needed; a shorter key would be read past its end.
  if (key.bytes.size() < 16)
    return fail(kBadArgument, at, "An error occured trying to base64 decode the base64 encoded 3des key.");
  if (int rc = decodebase64(input, data.bytes); rc != kOk)
    return fail(rc, at, "An error occured trying to base64 decode the base64 encoded encrypted input.");

  // A fixed zero IV makes the cipher deterministic: the same key and input always give the same
  // output, and both directions must use it.
  const unsigned char iv[8] = {0};
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // EVP_des_ede_cbc takes a 16-byte key, so any bytes past the first 16 are ignored.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_des_ede_cbc(), nullptr, key.bytes.data(), iv, encrypt ? 1 : 0) != 1)
    return encrypt ? fail(kEncryptInit, at, "An error occured trying to initialize the encrypt function.")
                   : fail(kDecryptInit, at, "An error occured trying to initialize the decrypt function.");
  // Keeps the int cast and the extra block below from overflowing.
  if (data.bytes.size() > static_cast<size_t>(INT_MAX - 16)) return kBadArgument;
  // CBC with padding adds at most one 8-byte block, so a 16-byte input encrypts to 24 bytes;
  // decryption never grows the data.
  result.bytes.resize(data.bytes.size() + 8);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), result.bytes.data(), &n1, data.bytes.data(), static_cast<int>(data.bytes.size())) !=
      1)
    return encrypt ? fail(kEncryptUpdate, at, "An error occured trying to update the encrypt function.")
                   : fail(kDecryptUpdate, at, "An error occured trying to update the decrypt function.");
  // When decrypting, this fails on bad padding, which a wrong key or a truncated input usually
  // causes.
  if (EVP_CipherFinal_ex(ctx.get(), result.bytes.data() + n1, &n2) != 1)
    return encrypt ? fail(kEncryptFinal, at, "An error occured trying to finish the encrypt function.")
                   : fail(kDecryptFinal, at, "An error occured trying to finish the decrypt function.");
  // Encodes n1+n2 bytes rather than the buffer size, so the spare block and any stripped padding
  // are left out.
  if (int rc = encodebase64(result.bytes.data(), static_cast<size_t>(n1 + n2), out.value); rc != kOk)
    return fail(rc, at, "An error occured trying to base64 encode the decrypted data.");
  return 0;
}

}  // namespace zmr
