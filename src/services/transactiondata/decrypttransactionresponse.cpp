/*
 * Opens a central server's reply to a request made by encrypttransactiondata. One KeyDeriver over
 * the decoded base key yields the response MAC key, IV and encryption key. The tag over the
 * ciphertext alone is then checked against encauth, and only after that is encdata decrypted into
 * plain.
 */
#include "misc/status.h"
#include "services/transactiondata/transactiondataops.h"
#include "store/threadstore.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

constexpr Where kAt{"decrypttransactiondata::decrypttransactionresponse: "};

}  // namespace

int decrypttransactionresponse(std::string_view basekeytext, std::string_view encdata, std::string_view encauth,
                               SecretString& plain) {
  // plain is wiped first, so no failure path leaves an earlier value in it.
  plain.wipe();
  SecretBytes basekey;
  if (int rc = decodebase64(basekeytext, basekey.bytes); rc != kOk)
    return fail(rc, kAt, "Error base64 decoding basekey.\n");

  SubKey mackey, iv, key;
  KeyDeriver derive(basekey.bytes);
  // Every derivation failure is reported as kOutOfMemory, whatever the deriver's own cause.
  if (derive.derive(kResponseLabels.authentication, mackey) != kOk)
    return fail(kOutOfMemory, kAt, "Error deriving the authentication key.\n");
  if (derive.derive(kResponseLabels.iv, iv) != kOk)
    return fail(kOutOfMemory, kAt, "Error deriving the decryption init vector.\n");
  if (derive.derive(kResponseLabels.encryption, key) != kOk)
    return fail(kOutOfMemory, kAt, "Error deriving the decryption key.\n");

  std::vector<unsigned char> cipher, tag;
  if (int rc = decodebase64(encdata, cipher); rc != kOk) return fail(rc, kAt, "Error base64 decoding encdata.\n");
  if (int rc = decodebase64(encauth, tag); rc != kOk) return fail(rc, kAt, "Error base64 decoding encauth.\n");
  // The tag is verified before decryption, so altered ciphertext is refused with the tag's code
  // and never reaches the padding check.
  if (int rc = authenticateMessage(mackey.bytes, cipher, tag); rc != kOk)
    return fail(rc, kAt, "Unable to verify authenticity of received message.\n");
  if (int rc = symmetricDecrypt2(key.bytes, iv.bytes, cipher, plain); rc != kOk)
    return fail(rc, kAt, "Error decrypting the received data.\n");
  return kOk;
}

}  // namespace zmr
