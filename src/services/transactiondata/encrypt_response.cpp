/*
 * Builds the encrypted answer a merchant returns to a client. The client's base64 base key yields
 * the response sub-keys through one KeyDeriver. plain is encrypted with AES-256-CBC and tagged
 * with HMAC-SHA1 over the ciphertext alone. Both results are rendered as base64, then form-encoded
 * into "encData=...&encAuth=...". encrypt_response differs from values_encrypt only in the prefix
 * of its error lines.
 */
#include "misc/status.h"
#include "net/http_lib.h"
#include "services/transactiondata/transactiondataops.h"
#include "store/threadstore.h"
#include "tools/codecs/base64.h"

namespace zmr {

int encryptanswer(std::string_view plain, std::string_view basekeytext, std::string_view prefix, std::string& answer) {
  // answer is cleared first, so a failed call never hands back a partial form.
  answer.clear();
  // at carries the caller's prefix, so each error line names encrypt_response or values_encrypt.
  const Where at{prefix};
  SecretBytes basekey;
  if (int rc = decodebase64(basekeytext, basekey.bytes); rc != kOk)
    return fail(rc, at, "An error occured during base64 decoding of the basekey\n.");

  SubKey key, mackey, iv;
  KeyDeriver derive(basekey.bytes);
  if (derive.derive(kResponseLabels.encryption, key) != kOk)
    return fail(kOutOfMemory, at, "An error occured deriving the encryption key\n.");
  if (derive.derive(kResponseLabels.authentication, mackey) != kOk)
    return fail(kOutOfMemory, at, "An error occured deriving the authentication key\n.");
  if (derive.derive(kResponseLabels.iv, iv) != kOk)
    return fail(kOutOfMemory, at, "An error occured deriving the init vector\n.");

  std::vector<unsigned char> cipher;
  if (int rc = symmetricEncrypt2(key.bytes, iv.bytes, bytesof(plain), cipher); rc != kOk)
    return fail(rc, at, "An error occured while encrypting the data\n.");
  std::array<unsigned char, kTagLength> tag{};
  if (int rc = authenticateMessage(mackey.bytes, cipher, tag); rc != kOk)
    return fail(rc, at, "Failed to get the MAC for the encrypted message\n.");

  std::string data, mac;
  if (int rc = encodebase64(cipher.data(), cipher.size(), data); rc != kOk)
    return fail(rc, at, "Failed to base64 encode the encrypted message\n.");
  if (int rc = encodebase64(tag.data(), tag.size(), mac); rc != kOk)
    return fail(rc, at, "Failed to base64 encode the MAC\n.");
  std::string encdata, encauth;
  // Base64 text may hold '+', '/' and '=', which a form would misread, hence the URL-encoding of
  // both parts.
  http_urlencode(data, encdata);
  http_urlencode(mac, encauth);
  // 18 covers the 8 bytes of "encData=" and the 9 of "&encAuth=", with one to spare.
  answer.reserve(encdata.size() + encauth.size() + 18);
  answer.append("encData=").append(encdata).append("&encAuth=").append(encauth);
  return kOk;
}

int encrypt_response(std::string_view plain, std::string_view basekey, std::string& answer) {
  return encryptanswer(plain, basekey, "inittransaction::encrypt_response: ", answer);
}

}  // namespace zmr
