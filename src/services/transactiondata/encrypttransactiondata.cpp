/*
 * Builds requests a merchant sends to a central server. A random base key is drawn and wrapped
 * with RSA PKCS#1 v1.5 under a public key made from a hexadecimal modulus. The request sub-keys
 * are derived from the base key, the data is encrypted with AES-256-CBC, and ciphertext plus
 * wrapped key are tagged with HMAC-SHA1. All four results come back in base64, the plain base key
 * included so the reply can be opened. formenvelope turns the other three into the posted form.
 */
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "misc/status.h"
#include "net/stringmap.h"
#include "services/entry.h"
#include "services/transactiondata/transactionalgorithms.h"
#include "services/transactiondata/transactiondataops.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

// Four bits per hex digit: 1024 digits cap the modulus at 4096 bits.
constexpr size_t kMaxModulusDigits = 4096 / 4;

bool ishexdigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The RSA public key of a hexadecimal modulus and exponent 65537.
EvpPkeyPtr publickey(std::string_view modulushex) {
  // Leading zeros are stripped before the length check, so padding does not count against the cap.
  // An empty or all-zero text has no non-zero digit and is refused.
  size_t start = modulushex.find_first_not_of('0');
  if (start == std::string_view::npos) return nullptr;  // empty or zero
  std::string digits(modulushex.substr(start));
  if (digits.size() > kMaxModulusDigits) return nullptr;
  // Each digit is checked first, because BN_hex2bn stops quietly at the first non-hex character.
  for (char c : digits) {
    if (!ishexdigit(c)) return nullptr;
  }
  BIGNUM* raw = nullptr;
  // BN_hex2bn returns how many digits it consumed, so a smaller count means a partial parse. raw
  // may already be allocated then, hence the free.
  if (BN_hex2bn(&raw, digits.c_str()) != static_cast<int>(digits.size())) {
    BN_free(raw);
    return nullptr;
  }
  BignumPtr n(raw);
  // The exponent is always RSA_F4 (65537); only the modulus comes from the caller.
  BignumPtr e(BN_new());
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!e || !bld || BN_set_word(e.get(), RSA_F4) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return nullptr;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  // The key is built from parameters as a public key only, with no private part.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return EvpPkeyPtr(key);
}

constexpr Where kAt{"encrypttransactiondata::encrypttransactiondata: "};

}  // namespace

int protectBaseKey(std::span<const unsigned char> basekey, std::string_view modulushex,
                   std::vector<unsigned char>& wrapped) {
  wrapped.clear();
  EvpPkeyPtr key = publickey(modulushex);
  EvpPkeyCtxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
  size_t length = 0;
  // The first EVP_PKEY_encrypt, with no output buffer, only reports the needed size into length. A
  // base key of any size but kBaseKeyLength is refused here too.
  if (!ctx || basekey.size() != kBaseKeyLength || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, basekey.data(), basekey.size()) != 1) {
    setlasterror("encrypttransactiondata::protectBaseKey: Error encrypting base key.\n");
    return kBasekeyWrap;
  }
  wrapped.resize(length);
  if (EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &length, basekey.data(), basekey.size()) != 1) {
    wrapped.clear();
    setlasterror("encrypttransactiondata::protectBaseKey: Error encrypting base key.\n");
    return kBasekeyWrap;
  }
  // The real call may write fewer bytes than it first reported, so wrapped is trimmed to the
  // returned length.
  wrapped.resize(length);
  return kOk;
}

int encrypttransactiondata(const Session& s, std::string_view plain, std::string_view modulushex,
                           EncryptedRequest& out) {
  // All four outputs are reset before anything else, so a failure never leaves an earlier request
  // in out.
  out.basekey.wipe();
  out.enckey.clear();
  out.encdata.clear();
  out.encauth.clear();
  if (int rc = enterservice(s); rc != kOk) return rc;

  // A fresh random base key for every request. It is returned in out.basekey because only it can
  // open the reply.
  SecretBytes basekey(kBaseKeyLength);
  if (RAND_bytes(basekey.bytes.data(), static_cast<int>(basekey.bytes.size())) != 1)
    return fail(kBasekeyWrap, kAt, "Failed to generate basekey.\n");

  std::vector<unsigned char> wrapped;
  if (int rc = protectBaseKey(basekey.bytes, modulushex, wrapped); rc != kOk)
    return fail(rc, kAt, "Error protecting basekey.\n");

  // Request labels here, response labels when the reply is opened, so the two directions never
  // share a sub-key.
  SubKey enckey, iv, mackey;
  KeyDeriver derive(basekey.bytes);
  if (derive.derive(kRequestLabels.encryption, enckey) != kOk)
    return fail(kOutOfMemory, kAt, "Error creating request encryption key.\n");
  if (derive.derive(kRequestLabels.iv, iv) != kOk)
    return fail(kOutOfMemory, kAt, "Error creating request encryption iv.\n");
  if (derive.derive(kRequestLabels.authentication, mackey) != kOk)
    return fail(kOutOfMemory, kAt, "Error creating authentication key.\n");

  std::vector<unsigned char> cipher;
  if (int rc = symmetricEncrypt2(enckey.bytes, iv.bytes, bytesof(plain), cipher); rc != kOk)
    return fail(rc, kAt, "Error encrypting request data.\n");

  // The tag binds the wrapped key to the data.
  std::vector<unsigned char> macinput;
  // Ciphertext first, then the wrapped key. Whoever checks the tag must join the bytes in the same
  // order.
  macinput.reserve(cipher.size() + wrapped.size());
  macinput.insert(macinput.end(), cipher.begin(), cipher.end());
  macinput.insert(macinput.end(), wrapped.begin(), wrapped.end());
  std::array<unsigned char, kTagLength> tag{};
  if (int rc = authenticateMessage(mackey.bytes, macinput, tag); rc != kOk)
    return fail(rc, kAt, "Error from authenticateMessage.\n");

  // The plain base key is written first and wiped again on each later failure, so it never stays
  // behind beside a half-built request.
  if (int rc = encodebase64(basekey.bytes.data(), basekey.bytes.size(), out.basekey.value); rc != kOk)
    return fail(rc, kAt, "Error base64 encoding base key.\n");
  if (int rc = encodebase64(wrapped.data(), wrapped.size(), out.enckey); rc != kOk) {
    out.basekey.wipe();
    return fail(rc, kAt, "Error base64 encoding the encrypted basekey.\n");
  }
  int rc = encodebase64(cipher.data(), cipher.size(), out.encdata);
  if (rc == kOk) rc = encodebase64(tag.data(), tag.size(), out.encauth);
  if (rc != kOk) {
    out.basekey.wipe();
    out.enckey.clear();
    out.encdata.clear();
    return fail(rc, kAt, "Error base64 encoding the encrypted request.\n");
  }
  return kOk;
}

// The three fields go in as encKey, encData, encAuth. Each step runs only while the previous one
// succeeded, and the first failing code is returned.
int formenvelope(const EncryptedRequest& request, std::string& form) {
  stringmap outer = createstringmapwithvalues("encKey", request.enckey);
  int rc = addelement(outer, "encData", request.encdata);
  if (rc == kOk) rc = addelement(outer, "encAuth", request.encauth);
  if (rc == kOk) rc = tourlencodedstring(&outer, form);
  return rc;
}

}  // namespace zmr
