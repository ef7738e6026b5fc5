/*
 * AES-256-CBC decryption with PKCS#7 padding, using the shared cipher from transactionalgorithms.
 * Input is decrypted into a scratch buffer, and only the bytes actually produced are copied into
 * out.
 */
#include <climits>

#include "misc/ossl.h"
#include "misc/status.h"
#include "services/transactiondata/transactionalgorithms.h"
#include "services/transactiondata/transactiondataops.h"
#include "store/threadstore.h"

namespace zmr {

int symmetricDecrypt2(std::span<const unsigned char> key, std::span<const unsigned char> iv,
                      std::span<const unsigned char> cipher, SecretString& out) {
  out.wipe();
  const TransactionAlgorithms* a = transactionalgorithms();
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Only the first kIvLength bytes of iv are used, so a longer span such as a 32-byte sub-key is
  // accepted.
  if (a == nullptr || !ctx || key.size() != kSubKeyLength || iv.size() < kIvLength ||
      EVP_DecryptInit_ex2(ctx.get(), a->aes256cbc, key.data(), iv.data(), nullptr) != 1) {
    setlasterror("symmetricdecrypt::symmetricDecrypt2: An error occured trying to initialize the decrypt function.\n");
    return kDecryptInit;
  }
  // The cap keeps both the int cast of the input size and the scratch size within INT_MAX.
  if (cipher.size() > static_cast<size_t>(INT_MAX) - 2 * kIvLength) {
    setlasterror("symmetricdecrypt::symmetricDecrypt2: An error occured trying to update the decrypt function.\n");
    return kDecryptUpdate;
  }
  // A padded block may be held back until the end: room for one more.
  SecretBytes scratch(cipher.size() + kIvLength);
  int produced = 0;
  // Gives an empty ciphertext a non-null pointer; with padding on, finishing then fails, since at
  // least one block is needed.
  static const unsigned char none = 0;
  if (EVP_DecryptUpdate(ctx.get(), scratch.bytes.data(), &produced, cipher.empty() ? &none : cipher.data(),
                        static_cast<int>(cipher.size())) != 1) {
    setlasterror("symmetricdecrypt::symmetricDecrypt2: An error occured trying to update the decrypt function.\n");
    return kDecryptUpdate;
  }
  int last = 0;
  // Final removes the padding and fails on bad padding, which is how a wrong key or IV usually
  // shows.
  if (EVP_DecryptFinal_ex(ctx.get(), scratch.bytes.data() + produced, &last) != 1) {
    setlasterror("symmetricdecrypt::symmetricDecrypt2: An error occured trying to finish the decrypt function.\n");
    return kDecryptFinal;
  }
  // For example, 32 cipher bytes whose last block is all padding: update gives 16, final gives 0,
  // so 16 plain bytes.
  out.assign(std::string_view(reinterpret_cast<const char*>(scratch.bytes.data()),
                              static_cast<size_t>(produced) + static_cast<size_t>(last)));
  return kOk;
}

}  // namespace zmr
