/*
 * AES-256-CBC encryption with PKCS#7 padding, using the shared cipher from transactionalgorithms.
 * out is sized for the worst case, then trimmed to what was written.
 */
#include <climits>

#include "misc/ossl.h"
#include "misc/status.h"
#include "services/transactiondata/transactionalgorithms.h"
#include "services/transactiondata/transactiondataops.h"
#include "store/threadstore.h"

namespace zmr {

int symmetricEncrypt2(std::span<const unsigned char> key, std::span<const unsigned char> iv,
                      std::span<const unsigned char> plain, std::vector<unsigned char>& out) {
  out.clear();
  const TransactionAlgorithms* a = transactionalgorithms();
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (a == nullptr || !ctx || key.size() != kSubKeyLength || iv.size() < kIvLength ||
      EVP_EncryptInit_ex2(ctx.get(), a->aes256cbc, key.data(), iv.data(), nullptr) != 1) {
    setlasterror("symmetricdecrypt::symmetricEncrypt2: An error occured trying to initialize the encrypt function.\n");
    return kEncryptInit;
  }
  // The cap keeps the int cast and the padded size within INT_MAX.
  if (plain.size() > static_cast<size_t>(INT_MAX) - 2 * kIvLength) {
    setlasterror("symmetricdecrypt::symmetricEncrypt2: An error occured trying to update the encrypt function.\n");
    return kEncryptUpdate;
  }
  // Padding adds 1 to 16 bytes, so one extra block is always enough. For example, 20 plain bytes
  // become 32, and 16 become 32.
  out.resize(plain.size() + kIvLength);
  int produced = 0;
  static const unsigned char none = 0;
  // Empty plain still yields one full 16-byte pad block from final.
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &produced, plain.empty() ? &none : plain.data(),
                        static_cast<int>(plain.size())) != 1) {
    // out is cleared on each failure, so no partial ciphertext is returned.
    out.clear();
    setlasterror("symmetricdecrypt::symmetricEncrypt2: An error occured trying to update the encrypt function.\n");
    return kEncryptUpdate;
  }
  int last = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + produced, &last) != 1) {
    out.clear();
    setlasterror("symmetricdecrypt::symmetricEncrypt2: An error occured trying to finish the encrypt function.\n");
    return kEncryptFinal;
  }
  // out is trimmed to update's bytes plus final's.
  out.resize(static_cast<size_t>(produced) + static_cast<size_t>(last));
  return kOk;
}

}  // namespace zmr
