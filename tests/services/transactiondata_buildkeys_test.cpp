// The build's table of central-server keys: what a build of the tree holds,
// and which key directories configuring refuses.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "misc/centralservers.h"
#include "support/pki.h"
#include "support/tempdir.h"
#include "support/txscheme.h"

namespace zmr {
namespace {

// Runs only when ZMR_CENTRAL_PRIVATE_DIR is defined. It checks that the compiled table's moduli
// for environments 1 and 2 are the public halves of the private keys in that directory. It also
// checks that within an environment, and between environments, no key is shared, and that every
// other environment number yields neither a modulus nor a URL.
TEST(CentralServers, DefaultBuildHasDevelopmentKeysOnly) {
#ifndef ZMR_CENTRAL_PRIVATE_DIR
  // Without the private-key directory there is nothing to check the table's moduli against, so the
  // test is skipped rather than failed.
  GTEST_SKIP() << "built with ZMR_CENTRAL_KEYS_DIR: no development set";
#else
  // Reads one PEM private key from the development directory; a file that does not parse gives a
  // null EvpPkeyPtr, which the ASSERT_TRUE after each call catches.
  auto privatehalf = [](const std::string& name) {
    std::string pem = zmrtest::readFile(std::string(ZMR_CENTRAL_PRIVATE_DIR) + "/" + name);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  };
  for (int env : {1, 2}) {
    SCOPED_TRACE(env);
    EvpPkeyPtr key = privatehalf("env" + std::to_string(env) + ".key.pem");
    ASSERT_TRUE(key);
    // Asserting non-null first stops the round before a null modulus could be compared as a
    // string.
    ASSERT_NE(nullptr, centralservermodulus(env));
    // modulusHex renders the modulus in the table's own text form, so equal text means the table
    // holds the public half of the stored private key.
    EXPECT_EQ(zmrtest::tx::modulusHex(key.get()), centralservermodulus(env));
    EvpPkeyPtr coi = privatehalf("env" + std::to_string(env) + ".coi.key.pem");
    ASSERT_TRUE(coi);
    ASSERT_NE(nullptr, coimodulus(env));
    EXPECT_EQ(zmrtest::tx::modulusHex(coi.get()), coimodulus(env));
    // An environment's central-server key and its coi key must be two different keys.
    EXPECT_STRNE(centralservermodulus(env), coimodulus(env));
    std::optional<std::string> url = centralserverurl(env, CentralServer::sdm);
    ASSERT_TRUE(url);
    EXPECT_EQ(0u, url->find("https://"));
    // Development endpoints sit under the reserved ".invalid" domain, which never resolves.
    EXPECT_NE(std::string::npos, url->find(".invalid/sdm/"));
  }
  // The two development environments must not share a key of either kind.
  EXPECT_STRNE(centralservermodulus(1), centralservermodulus(2));
  EXPECT_STRNE(coimodulus(1), coimodulus(2));
  // Numbers outside the development set, including 0 and a negative one, must find no entry at all
  // rather than a neighbouring one.
  for (int env : {0, 3, 4, 5, -1}) {
    SCOPED_TRACE(env);
    EXPECT_EQ(nullptr, centralservermodulus(env));
    EXPECT_EQ(nullptr, coimodulus(env));
    for (CentralServer s :
         {CentralServer::sdm, CentralServer::services, CentralServer::mgmfe, CentralServer::mgmfeutil})
      EXPECT_FALSE(centralserverurl(env, s));
  }
#endif
}

// Configures the table's own small project over a key directory.
int configure(const std::string& keys, std::string& output) {
  // Each call gets a fresh build directory, so no CMake cache from an earlier case carries over
  // into the next.
  std::string build = zmrtest::makeTempDir("centralkeys-build");
  // The generated table is printed only if CMake succeeded, because of the "&&". The output
  // therefore holds CMake's messages followed by the table, and the return code is nonzero when
  // configuring fails.
  return zmrtest::runCommand("cmake -S " ZMR_SOURCE_DIR "/tests/services/centralkeys -B " + build +
                                 " -DZMR_CENTRAL_KEYS_DIR=" + keys + " 2>&1 && cat " + build +
                                 "/generated/centralkeys.inc",
                             &output);
}

// BIO_get_mem_data returns the length of the PEM text in the memory BIO and points at data that is
// not NUL-terminated, so the string is built from that length.
std::string publicPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Of the keys offered, only the 2048-bit RSA test key is accepted. A 1024-bit key, a 3072-bit key,
// an RSA key with public exponent 3, an EC key and a PEM block with no key inside all make
// configuring fail.
TEST(CentralServers, ConfiguringRefusesKeysOfAnotherKind) {
  // The exponent-3 key is made with OpenSSL's command line; only its public half is used below.
  std::string exponent3dir = zmrtest::makeTempDir("centralkeys-e3");
  ASSERT_EQ(0, zmrtest::runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt "
                                   "rsa_keygen_pubexp:3 -out " +
                                   exponent3dir +
                                   "/k.pem 2>/dev/null && "
                                   "openssl pkey -in " +
                                   exponent3dir + "/k.pem -pubout -out " + exponent3dir + "/pub.pem"));
  const struct {
    const char* name;
    std::string pem;
    bool accepted;
  } cases[] = {
      {"rsa-2048", publicPem(zmrtest::testKey(2048, 56).get()), true},
      {"rsa-1024", publicPem(zmrtest::testKey(1024, 0).get()), false},
      {"rsa-3072", publicPem(zmrtest::testKey(3072, 0).get()), false},
      {"exponent 3", zmrtest::readFile(exponent3dir + "/pub.pem"), false},
      {"ec", publicPem(zmrtest::testKeyOfType("ec").get()), false},
      {"not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false},
  };
  // Each case gets its own key directory. The same PEM goes in as env 3's central key and env 4's
  // coi key, so a refusal can come from either kind of key file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string keys = zmrtest::makeTempDir("centralkeys");
    zmrtest::writeFile(keys + "/env3.pem", c.pem);
    zmrtest::writeFile(keys + "/env4.coi.pem", c.pem);
    // One endpoint per line as environment, server kind and host, where a host may carry a port;
    // the line starting with "#" carries no endpoint.
    zmrtest::writeFile(keys + "/endpoints.txt",
                       "# production-like\n3 sdm sdm.example.test\n4 mgmfe m.example.test:8443\n");
    std::string output;
    int rc = configure(keys, output);
    if (c.accepted) {
      ASSERT_EQ(0, rc) << output;
      // The expected modulus comes from a second testKey(2048, 56) call, so these checks pass only
      // if that call yields the same key as the one written into the directory.
      const std::string modulus = zmrtest::tx::modulusHex(zmrtest::testKey(2048, 56).get());
      // Row layout as checked here: environment, central modulus, coi modulus, then four endpoint
      // slots. Env 3 has only a central key and the sdm host in the first slot.
      EXPECT_NE(std::string::npos,
                output.find("{3, \"" + modulus + "\", nullptr, \"sdm.example.test\", nullptr, nullptr, nullptr}"))
          << output;
      // Env 4 has only a coi key, and its mgmfe host sits in the third endpoint slot.
      EXPECT_NE(std::string::npos,
                output.find("{4, nullptr, \"" + modulus + "\", nullptr, nullptr, \"m.example.test:8443\", nullptr}"))
          << output;
      // Environment 1 is absent from the directory but still gets a row, with every field null.
      EXPECT_NE(std::string::npos, output.find("{1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}")) << output;
    } else {
      EXPECT_NE(0, rc) << output;
    }
  }
}

// Each line is written alone: environment 5, the unknown kind "other", a host carrying a path, and
// a line with no host. Each one must make configuring fail.
TEST(CentralServers, ConfiguringRefusesBadEndpointLines) {
  // The directory holds no key files, so the endpoints line is what configuring has to judge.
  std::string keys = zmrtest::makeTempDir("centralkeys-endpoints");
  for (const char* line : {"5 sdm host.test", "1 other host.test", "1 sdm host/path", "1 sdm"}) {
    SCOPED_TRACE(line);
    zmrtest::writeFile(keys + "/endpoints.txt", std::string(line) + "\n");
    std::string output;
    EXPECT_NE(0, configure(keys, output)) << output;
  }
}

}  // namespace
}  // namespace zmr
