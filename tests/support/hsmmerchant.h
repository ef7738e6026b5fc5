// A merchant whose keys live in SoftHSM2: a token holding the merchant's
// two keys and a key file that names them by label in place of holding
// them. Every function reports its own failure to the running test (with
// softhsm2-util's output) and returns false, so callers only ASSERT_TRUE.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>

#include "keyfiles.h"
#include "merchant.h"
#include "pki.h"
#include "softhsm.h"

namespace zmrtest {

inline constexpr const char* kHsmPin = "1234";

// One token "merchant" (user PIN kHsmPin) in a token store of its own.
struct HsmToken {
  SoftHsm hsm;
  std::string label = "merchant";
  std::string pin = kHsmPin;
  uint64_t slot = 0;  // the slot SoftHSM2 gave the token
  int objects = 0;    // keys imported so far; the next takes the next id
};

// The labels a merchant's key file names, and which keys the token holds.
struct HsmLabels {
  std::string auth = "authkey";
  std::string sign = "signkey";
  bool authInToken = true;  // false: the token lacks the authentication key
};

// makeSoftHsm and initToken: SOFTHSM2_CONF of this process names the new
// store, so call it before the module is initialised and before threads
// start.
bool makeHsmToken(const std::string& name, HsmToken& out);

// One key into the token under label, with the next object id.
bool addHsmKey(HsmToken& token, EVP_PKEY* key, const std::string& label, bool privateOnly = false);

// The merchant's signing key (and authentication key, unless the labels
// say otherwise) into the token under the labels.
bool importMerchantKeys(HsmToken& token, const TestPki& pki, const HsmLabels& labels = {});

// A key-file layout (writeMerchantFiles, makeVaSetup, ...) with the
// merchant's certificates under the labels and no keys.
std::function<void(KeyFileSpec&)> hsmLayout(const TestPki& pki, const HsmLabels& labels = {});

// importMerchantKeys, then merchant files of pki under tag with hsmLayout.
bool addHsmMerchant(HsmToken& token, const std::string& tag, const TestPki& pki, MerchantFiles& out,
                    const HsmLabels& labels = {});

struct HsmMerchant {
  HsmToken token;
  MerchantFiles files;  // key file of labels, trust store, properties
};

// A token of its own holding the merchant of pki, and its files.
bool makeHsmMerchant(const std::string& tag, const TestPki& pki, HsmMerchant& out, const HsmLabels& labels = {});

// openMerchant of merchant.h for an HSM session: logs in with the token's
// PIN on the slot found by the signing key's label.
int openMerchant(const HsmMerchant& merchant);

}  // namespace zmrtest
