/*
 * Builds a complete merchant set-up under a fresh temporary directory and opens sessions on it.
 * makeMerchantFiles makes the PKI of one environment and hands it to writeMerchantFiles, which
 * copies it into the result, writes the CA trust store, the usual key-file layout (optionally
 * edited by the caller) and a properties file naming the trust store. openMerchant then opens a
 * session on those paths, choosing the plain or HSM entry point by whether a PIN is given.
 */
#include "merchant.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zmr/zmr.h>

#include "apitest.h"
#include "tempdir.h"

namespace zmrtest {

MerchantFiles makeMerchantFiles(const std::string& tag, int environment) {
  return writeMerchantFiles(tag, makePki(environment));
}

MerchantFiles writeMerchantFiles(const std::string& tag, const TestPki& pki,
                                 const std::function<void(KeyFileSpec&)>& layout) {
  MerchantFiles m;
  // The spec below borrows certificates and keys from m.pki, the copy owned by the result, and is
  // written out before m is returned.
  m.pki = pki;
  m.dir = makeTempDir(tag);
  m.password = "merchant-secret";
  m.keyfile = m.dir + "/merchant.p12";
  m.truststore = m.dir + "/trust";
  m.properties = m.dir + "/merchant.properties";
  // The trust-store directory must exist before writeTrustStore puts its hashed files in it.
  mkdir(m.truststore.c_str(), 0755);
  writeTrustStore(m.truststore, m.pki.caCerts());
  KeyFileSpec spec = merchantKeyFile(m.pki, m.password);
  // The caller's edit runs on the finished usual layout and before anything is written.
  if (layout) layout(spec);
  writeKeyFile(m.keyfile, spec);
  writePropertiesFile(m.properties, standardProperties(m.truststore));
  return m;
}

int openMerchant(const MerchantFiles& m, const char* pin) {
  int session = -1;
  const int rc = pin == nullptr
                     ? zmr_opensession(&session, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(), nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr)
                     : zmr_hsmopensession(&session, m.keyfile.c_str(), m.password.c_str(), m.properties.c_str(),
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, pin, -1);
  if (rc == 0) return session;
  // ADD_FAILURE is non-fatal: the test goes on, gets -1, and can match this exact message text.
  ADD_FAILURE() << (pin == nullptr ? "zmr_opensession" : "zmr_hsmopensession") << " of " << m.keyfile << " gave " << rc
                << ": " << recentError();
  return -1;
}

}  // namespace zmrtest
