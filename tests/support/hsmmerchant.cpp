/*
 * Builds SoftHSM2 test merchants. It creates a token and imports the merchant's keys under labels,
 * then writes key files that hold only certificates named by those labels. makeHsmToken must come
 * first, because it fills the HsmToken that the key imports use; addHsmMerchant imports before it
 * writes files. Every step reports failure through ADD_FAILURE and returns false, and the &&
 * chains stop at the first failure.
 */
#include "hsmmerchant.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace zmrtest {

// The token store is created first, because initToken needs out.hsm; the slot it returns is stored
// in out.slot.
bool makeHsmToken(const std::string& name, HsmToken& out) {
  if (!makeSoftHsm(name, out.hsm)) {
    ADD_FAILURE() << "no SoftHSM2 token store for " << name;
    return false;
  }
  if (!initToken(out.hsm, out.label, out.pin, &out.slot)) {
    ADD_FAILURE() << "no token " << out.label << ": " << out.hsm.log;
    return false;
  }
  return true;
}

// Object ids come from the token's counter, formatted as two or more hex digits: the first key
// gets "01" and the second "02". A failed import still uses up its id.
bool addHsmKey(HsmToken& token, EVP_PKEY* key, const std::string& label, bool privateOnly) {
  char id[16];
  std::snprintf(id, sizeof id, "%02x", ++token.objects);
  if (importKey(token.hsm, token.label, token.pin, key, label, id, privateOnly)) return true;
  ADD_FAILURE() << "no key " << label << " in token " << token.label << ": " << token.hsm.log;
  return false;
}

// The signing key is imported first (id "01" on a fresh token), then the authentication key
// ("02"), but only when labels.authInToken is set.
bool importMerchantKeys(HsmToken& token, const TestPki& pki, const HsmLabels& labels) {
  if (!addHsmKey(token, pki.merchantSign.key.get(), labels.sign)) return false;
  return !labels.authInToken || addHsmKey(token, pki.merchantAuth.key.get(), labels.auth);
}

// The lambda captures pki and labels by value, so it stays usable after the caller's objects are
// gone. hsmKeyFile is called with an empty password only to get its certificate-only safes; its
// password and encryption are discarded.
std::function<void(KeyFileSpec&)> hsmLayout(const TestPki& pki, const HsmLabels& labels) {
  // The safes alone: the file keeps the password and encryption it has.
  return [pki, labels](KeyFileSpec& spec) { spec.safes = hsmKeyFile(pki, "", labels.auth, labels.sign).safes; };
}

// When the import fails, out is left untouched and no files are written.
bool addHsmMerchant(HsmToken& token, const std::string& tag, const TestPki& pki, MerchantFiles& out,
                    const HsmLabels& labels) {
  if (!importMerchantKeys(token, pki, labels)) return false;
  out = writeMerchantFiles(tag, pki, hsmLayout(pki, labels));
  return true;
}

// The token goes into out.token before the merchant is added to it, so addHsmMerchant sees the
// filled token.
bool makeHsmMerchant(const std::string& tag, const TestPki& pki, HsmMerchant& out, const HsmLabels& labels) {
  return makeHsmToken(tag, out.token) && addHsmMerchant(out.token, tag, pki, out.files, labels);
}

// Passes the token's PIN to the file-based openMerchant, so the PIN always comes from the token.
int openMerchant(const HsmMerchant& merchant) { return openMerchant(merchant.files, merchant.token.pin.c_str()); }

}  // namespace zmrtest
