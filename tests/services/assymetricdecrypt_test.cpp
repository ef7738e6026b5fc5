// Decryption with the central verifier key: PKCS#8 files as `openssl
// pkcs8` writes them, ciphertexts as `openssl pkeyutl` makes them, the key
// read once per session, in software, in SoftHSM2 and with the fake driver.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <zmr/zmr.h>

#include <string>

#include "hsm/hsmclient.h"
#include "hsm/hsmtest.h"
#include "services/verifying/decrypting.h"
#include "store/loaders/configuration.h"
#include "store/sessionstore.h"
#include "store/setup.h"
#include "store/threadstore.h"
#include "support/pki.h"
#include "support/recenterror.h"
#include "support/hsmmerchant.h"
#include "support/storesession.h"
#include "support/tempdir.h"
#include "support/verifiers.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

constexpr const char* kPassword = "central secret";
constexpr const char* kPin = zmrtest::kHsmPin;
const std::string kPlain = "the verifier's plaintext";
// Every decryption error line in these tests begins with this prefix.
const std::string p = "assymetricdecrypt_assymetricdecrypt: ";

// Files of one key: its plain PKCS#8 PEM, encrypted forms made by `openssl
// pkcs8`, and ciphertexts made by `openssl pkeyutl`.
struct VerifierFiles {
  // Writes the key unencrypted, as PKCS#8 PEM, into a new directory. Every other file is made from
  // key.pem by the openssl command line.
  explicit VerifierFiles(EVP_PKEY* key, const std::string& tag = "verifier") : dir(zmrtest::makeTempDir(tag)) {
    BioPtr bio(BIO_new_file((dir + "/key.pem").c_str(), "w"));
    EXPECT_TRUE(bio && PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  }
  // The key encrypted with the pkcs8 options; its path.
  std::string encrypted(const std::string& name, const std::string& options, const std::string& password = kPassword) {
    // A repeated name overwrites the earlier file in the same directory.
    std::string out = dir + "/" + name + ".der";
    std::string log;
    // The password is single-quoted for the shell, and 2>&1 puts openssl's errors into the log.
    // Empty options keep openssl's default scheme, which EveryPkcs8Form lists as PBES2 with
    // AES-256 and HMAC-SHA-256.
    std::string command = "openssl pkcs8 -topk8 -in " + dir + "/key.pem -outform DER -out " + out +
                          " -passout 'pass:" + password + "' " + options + " 2>&1";
    EXPECT_EQ(0, zmrtest::runCommand(command, &log)) << command << "\n" << log;
    return out;
  }
  // base64 of the plaintext encrypted for the key with PKCS#1 v1.5 padding.
  std::string ciphertext(const std::string& plain = kPlain) {
    // The plaintext file is rewritten on each call, so ciphertext("again") encrypts "again".
    zmrtest::writeFile(dir + "/plain", plain);
    std::string log;
    std::string command = "openssl pkeyutl -encrypt -inkey " + dir + "/key.pem -pkeyopt rsa_padding_mode:pkcs1 -in " +
                          dir + "/plain -out " + dir + "/cipher 2>&1";
    EXPECT_EQ(0, zmrtest::runCommand(command, &log)) << log;
    // Returned as base64 because assymetricdecrypt takes its input base64-encoded and also returns
    // its plaintext that way.
    return zmrtest::toBase64(zmrtest::readFile(dir + "/cipher"));
  }
  std::string dir;
};

class CentralVerifier : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(0, initstructures()); }
  void SetUp() override {
    key = zmrtest::testKey(2048, 60);
    files = std::make_unique<VerifierFiles>(key.get());
    // Each test starts with a new key, a keyfile encrypted with the default options, and a session
    // that holds no key yet.
    keyfile = files->encrypted("pbes2", "");
    session = newSession();
  }
  void TearDown() override { freeSessions(); }
  static int newSession() { return zmrtest::openStoreSession(); }
  // Decrypts on the fixture's session when on is negative, otherwise on session on. out is always
  // overwritten with plain.value, so a failing call that leaves plain empty replaces a caller's
  // "stale".
  int decrypt(const std::string& path, const std::string& password, const std::string& input, std::string& out,
              int on = -1) {
    SecretString plain;
    int rc = assymetricdecrypt(*zmrtest::sessionState(on < 0 ? session : on), path.c_str(), password, input, plain);
    out = plain.value;
    return rc;
  }

  EvpPkeyPtr key;
  std::unique_ptr<VerifierFiles> files;
  std::string keyfile;
  int session = -1;
};

TEST_F(CentralVerifier, EveryPkcs8Form) {
  // The DES and RC2 based forms need the legacy provider on the openssl command line, and the
  // default provider must then be named as well.
  const std::string legacy = " -provider legacy -provider default";
  struct Form {
    const char* name;
    std::string options;
  };
  const Form forms[] = {
      {"PBES2, AES-256, HMAC-SHA-256", ""},
      {"PBES2, AES-128, HMAC-SHA-1", "-v2 aes-128-cbc -v2prf hmacWithSHA1"},
      {"PBES2, triple DES", "-v2 des3"},
      {"PBE-SHA1-3DES", "-v1 PBE-SHA1-3DES"},
      {"PBE-MD5-DES", "-v1 PBE-MD5-DES" + legacy},
      {"PBE-SHA1-RC2-40", "-v1 PBE-SHA1-RC2-40" + legacy},
  };
  const std::string cipher = files->ciphertext();
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // The file names form0 to form5 come from each form's index in the array.
    std::string path = files->encrypted(std::string("form") + std::to_string(&form - forms), form.options);
    // A new session for each form, because a session keeps the first key it loaded (see
    // KeyIsReadOnceAndStays), and reusing one would skip reading the later files.
    int s = newSession();
    std::string out;
    EXPECT_EQ(0, decrypt(path, kPassword, cipher, out, s)) << zmrtest::takeRecentError();
    EXPECT_EQ(zmrtest::toBase64(kPlain), out);
    freesession(s);
  }
  // The legacy algorithms came from the library's own context.
  EXPECT_EQ(0, OSSL_PROVIDER_available(nullptr, "legacy"));
}

TEST_F(CentralVerifier, KeyFileFaults) {
  zmrtest::writeFile(files->dir + "/empty", "");
  std::string plainDer = files->dir + "/plain.der";
  // An unencrypted PKCS#8 DER is turned away with the same 22002 as files that are not PKCS#8 at
  // all.
  ASSERT_EQ(0,
            zmrtest::runCommand(
                "openssl pkcs8 -topk8 -nocrypt -in " + files->dir + "/key.pem -outform DER -out " + plainDer, nullptr));
  // One byte appended after valid DER is also turned away, so the whole file must be the
  // structure.
  zmrtest::writeFile(files->dir + "/trailing.der", zmrtest::readFile(keyfile) + "x");
  // The EC key decrypts with the right password and fails only at 22004, after the PKCS#8 step.
  VerifierFiles ec(zmrtest::testKeyOfType("ec", 1).get(), "verifier-ec");
  const std::string notpkcs8 = p + "The RSA private key file does not contain a valid PKCS#8 structure.\n";
  struct Case {
    const char* name;
    std::string path;
    std::string password;
    int code;
    std::string error;
  };
  // The codes follow the stages: 22001 opening the file, 22002 the structure, 22003 the password,
  // 22004 making the key.
  const Case cases[] = {
      {"no such file", files->dir + "/missing.der", kPassword, 22001,
       p + "Could not open the RSA private keystore. Check the path!\n"},
      {"a directory", files->dir, kPassword, 22002, notpkcs8},
      {"empty", files->dir + "/empty", kPassword, 22002, notpkcs8},
      {"PEM", files->dir + "/key.pem", kPassword, 22002, notpkcs8},
      {"not encrypted", plainDer, kPassword, 22002, notpkcs8},
      {"trailing byte", files->dir + "/trailing.der", kPassword, 22002, notpkcs8},
      {"wrong password", keyfile, "wrong", 22003,
       p + "Unable to decrypt the PKCS#8 structure. Possibly wrong password supplied\n"},
      {"password with a byte more", keyfile, std::string(kPassword) + " ", 22003,
       p + "Unable to decrypt the PKCS#8 structure. Possibly wrong password supplied\n"},
      {"EC key", ec.encrypted("ec", ""), kPassword, 22004,
       p + "Unable to create a private key from the decrypted PKCS#8.\n"},
  };
  const std::string cipher = files->ciphertext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // out starts as "stale", so expecting "" shows that a failing call clears the output.
    std::string out = "stale";
    EXPECT_EQ(c.code, decrypt(c.path, c.password, cipher, out));
    EXPECT_EQ("", out);
    EXPECT_EQ(c.error, zmrtest::takeRecentError());
  }
  std::string out;
  // After every failed load the same session still decrypts with the right file, so none of the
  // failures left a key behind.
  EXPECT_EQ(0, decrypt(keyfile, kPassword, cipher, out)) << zmrtest::takeRecentError();
  EXPECT_EQ(zmrtest::toBase64(kPlain), out);
  // The recent error goes on entry, before the session is checked (by the
  // export, the only one that takes a number).
  setlasterror("left by an earlier call\n");
  char* text = nullptr;
  EXPECT_EQ(2009, zmr_assymetricdecrypt(999, keyfile.c_str(), kPassword, cipher.c_str(), &text));
  EXPECT_EQ("", zmrtest::takeRecentError());
}

TEST_F(CentralVerifier, CiphertextFaults) {
  std::string out;
  // This first call loads the key, so each case below can fail only when decrypting.
  ASSERT_EQ(0, decrypt(keyfile, kPassword, files->ciphertext(), out)) << zmrtest::takeRecentError();
  VerifierFiles other(zmrtest::testKey(2048, 61).get(), "verifier-other");
  const std::string failed = p + "An error occured trying to decrypt data with private key\n";
  struct Case {
    const char* name;
    std::string input;
    int code;
    std::string error;
  };
  // A 2048-bit key has a 256-byte modulus. The 255-byte and 257-byte blocks are one byte short and
  // one byte over, and both give 22005.
  const Case cases[] = {
      {"for another key", other.ciphertext(), 22005, failed},
      {"random block", zmrtest::toBase64(std::string(255, '\x5a')), 22005, failed},
      {"longer than the modulus", zmrtest::toBase64(std::string(257, '\x01')), 22005, failed},
      {"not base64", "%%%", 21002,
       "base64_decodebase64: Unable to decode data. The data is not valid Base64.\n" + p +
           "An error occured trying to base64 decode the base64 encoded encrypted input.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out = "stale";
    EXPECT_EQ(c.code, decrypt(keyfile, kPassword, c.input, out));
    EXPECT_EQ("", out);
    EXPECT_EQ(c.error, zmrtest::takeRecentError());
  }
}

TEST_F(CentralVerifier, KeyIsReadOnceAndStays) {
  const std::string cipher = files->ciphertext();
  std::string out;
  // A failure after loading keeps the key.
  ASSERT_EQ(22005, decrypt(keyfile, kPassword, zmrtest::toBase64(std::string(256, '\x01')), out));
  zmrtest::takeRecentError();
  // A wrong password and a missing path both succeed here, because the key stored by the first
  // call is used and the file arguments are not read.
  EXPECT_EQ(0, decrypt(keyfile, "wrong", cipher, out)) << zmrtest::takeRecentError();
  EXPECT_EQ(0, decrypt("/nonexistent", "", cipher, out)) << zmrtest::takeRecentError();
  EXPECT_EQ(zmrtest::toBase64(kPlain), out);
  // Another session reads the file itself.
  int other = newSession();
  // 22003 shows that the new session has no stored key of its own and reads the file with the
  // password it was given.
  EXPECT_EQ(22003, decrypt(keyfile, "wrong", cipher, out, other));
  zmrtest::takeRecentError();
  EXPECT_EQ(0, decrypt(keyfile, kPassword, cipher, out, other)) << zmrtest::takeRecentError();
}

// In an HSM session the key is imported into SoftHSM2 and used there.
class CentralVerifierHsm : public CentralVerifier {
 protected:
  // Adds a "signkey" object to the token, which is the label hsm_opensession is given.
  void SetUp() override {
    CentralVerifier::SetUp();
    ASSERT_TRUE(zmrtest::makeHsmToken("verifierhsm", token));
    ASSERT_TRUE(zmrtest::addHsmKey(token, zmrtest::testKey(2048, 0).get(), "signkey"));
  }
  // Kept apart from SetUp so a test can put objects on the token before the module is loaded and
  // the session is opened.
  void start() {
    ASSERT_EQ(0, hsm_loaddriver(zmrtest::kSoftHsmModule));
    ASSERT_EQ(0, hsm_initialize());
    p11 = hsmtest::moduleFunctions(zmrtest::kSoftHsmModule);
    ASSERT_NE(nullptr, p11);
    ASSERT_EQ(0, hsm_opensession(*zmrtest::sessionState(session), "signkey", static_cast<int32_t>(token.slot), kPin))
        << zmrtest::takeRecentError();
  }
  // The HSM session is closed before the sessions are freed, and hsm_finalize comes last.
  void TearDown() override {
    hsm_closesession(*zmrtest::sessionState(session));
    CentralVerifier::TearDown();
    EXPECT_EQ(0, hsm_finalize());
  }
  // Private-key objects labelled CentralVerifier on the token.
  unsigned long verifierObjects() {
    // privateKeyObjects needs the PKCS#11 session handle, which it gets through
    // gethsm_sessioncontext.
    uint64_t h = 0;
    gethsm_sessioncontext(*zmrtest::sessionState(session), &h);
    return hsmtest::privateKeyObjects(p11, h, kVerifierKeyLabel);
  }

  zmrtest::HsmToken token;
  CK_FUNCTION_LIST* p11 = nullptr;
};

TEST_F(CentralVerifierHsm, ImportsOnceAndDecryptsInTheModule) {
  start();
  std::string out;
  ASSERT_EQ(0, decrypt(keyfile, kPassword, files->ciphertext(), out)) << zmrtest::takeRecentError();
  EXPECT_EQ(zmrtest::toBase64(kPlain), out);
  EXPECT_EQ(1u, verifierObjects());
  uint64_t handle = 0;
  EXPECT_EQ(0, getverifierkeyhandle(*zmrtest::sessionState(session), &handle));

  VerifierFiles other(zmrtest::testKey(2048, 61).get(), "verifier-other");
  // A ciphertext for another key fails inside the module with 25037, and nothing is returned.
  EXPECT_EQ(25037, decrypt(keyfile, kPassword, other.ciphertext(), out));
  std::string error = zmrtest::takeRecentError();
  // find returning 0 means the text starts with the driver's line. The PKCS#11 error name after it
  // is not compared.
  EXPECT_EQ(0u, error.find("hsmclient_hsm_decrypt: An error occured calling C_Decrypt on the hsm PKCS11 driver.\n"
                           "The PKCS#11 error was: "))
      << error;
  const std::string line = p + "An error occured trying to decrypt the data using HSM.\n";
  // Checking the size first keeps substr from being given an underflowed offset, which would
  // throw.
  ASSERT_GT(error.size(), line.size());
  EXPECT_EQ(line, error.substr(error.size() - line.size()));
  EXPECT_EQ("", out);

  // Another merchant session on the token finds the same object.
  int second = newSession();
  ASSERT_EQ(0, hsm_opensession(*zmrtest::sessionState(second), "signkey", static_cast<int32_t>(token.slot), kPin))
      << zmrtest::takeRecentError();
  // The second session decrypts without a second import: the object count stays 1 and both
  // sessions get the same handle.
  EXPECT_EQ(0, decrypt(keyfile, kPassword, files->ciphertext("again"), out, second)) << zmrtest::takeRecentError();
  EXPECT_EQ(zmrtest::toBase64("again"), out);
  EXPECT_EQ(1u, verifierObjects());
  uint64_t secondhandle = 0;
  EXPECT_EQ(0, getverifierkeyhandle(*zmrtest::sessionState(second), &secondhandle));
  EXPECT_EQ(handle, secondhandle);
  EXPECT_EQ(0, hsm_closesession(*zmrtest::sessionState(second)));
}

TEST_F(CentralVerifierHsm, AnObjectOfTheSameKeyIsUsed) {
  // An object of the same key already sits under the verifier label before start. The import finds
  // it and adds none, so the count stays 1.
  ASSERT_TRUE(zmrtest::addHsmKey(token, key.get(), kVerifierKeyLabel, true));
  start();
  ASSERT_EQ(1u, verifierObjects());
  std::string out;
  ASSERT_EQ(0, decrypt(keyfile, kPassword, files->ciphertext(), out)) << zmrtest::takeRecentError();
  EXPECT_EQ(zmrtest::toBase64(kPlain), out);
  EXPECT_EQ(1u, verifierObjects());
}

TEST_F(CentralVerifierHsm, AnObjectOfAnotherKeyIsNotUsed) {
  EvpPkeyPtr stale = zmrtest::testKey(2048, 61);
  // An object of a different key under the same label is passed over. The import adds a second
  // object, and decryption still gives kPlain.
  ASSERT_TRUE(zmrtest::addHsmKey(token, stale.get(), kVerifierKeyLabel, true));
  start();
  std::string out;
  ASSERT_EQ(0, decrypt(keyfile, kPassword, files->ciphertext(), out)) << zmrtest::takeRecentError();
  EXPECT_EQ(zmrtest::toBase64(kPlain), out);
  EXPECT_EQ(2u, verifierObjects());
}

// The fake driver fails the import; the next call loads and imports again.
TEST(CentralVerifierFake, AFailedImportIsRetried) {
  ASSERT_EQ(0, initstructures());
  hsmtest::FakeP11 fake;
  ASSERT_NE(nullptr, fake.handle);
  fake.reset(1);
  fake.addobject(0, "signkey", CKO_PRIVATE_KEY);
  ASSERT_EQ(0, hsm_loaddriver(fake.path.c_str()));
  ASSERT_EQ(0, hsm_initialize());
  int session = zmrtest::openStoreSession();
  ASSERT_EQ(0, hsm_opensession(*zmrtest::sessionState(session), "signkey", -1, kPin)) << zmrtest::takeRecentError();
  EvpPkeyPtr key = zmrtest::testKey(2048, 60);
  VerifierFiles files(key.get());
  std::string keyfile = files.encrypted("pbes2", "");
  std::string cipher = files.ciphertext();

  // C_CreateObject fails with CKR_DEVICE_MEMORY, so the call fails with 25019 after the file was
  // read and decrypted.
  fake.setrv("C_CreateObject", CKR_DEVICE_MEMORY);
  SecretString out;
  EXPECT_EQ(25019, assymetricdecrypt(*zmrtest::sessionState(session), keyfile.c_str(), kPassword, cipher, out));
  EXPECT_EQ(
      "hsmclient_hsm_createp11privkeyhandle: An error occured calling C_CreateObject on the hsm PKCS11 driver.\n"
      "The PKCS#11 error was: DEVICE_MEMORY\n" +
          p + "Unable to set the central verifier key as a PKCS#11 handle.\n",
      zmrtest::takeRecentError());
  EVP_PKEY* stored = nullptr;
  // The non-zero 2042 shows that the failed import stored no key in the session.
  EXPECT_EQ(2042, getverifierkey(*zmrtest::sessionState(session), &stored));
  fake.clearrv("C_CreateObject");
  // Nothing was kept: the file is read again.
  EXPECT_EQ(22001, assymetricdecrypt(*zmrtest::sessionState(session), "/nonexistent", kPassword, cipher, out));
  zmrtest::takeRecentError();
  ASSERT_EQ(0, assymetricdecrypt(*zmrtest::sessionState(session), keyfile.c_str(), kPassword, cipher, out))
      << zmrtest::takeRecentError();
  // The expected text is not kPlain, which shows the decryption ran in the fake module and not in
  // software.
  EXPECT_EQ(zmrtest::toBase64("fake plaintext"), out.view());
  // Two C_CreateObject calls were made: the failed import and the retried one.
  EXPECT_EQ(2ul, fake.calls("C_CreateObject"));
  EXPECT_EQ(0, hsm_closesession(*zmrtest::sessionState(session)));
  freeSessions();
  fake.reset(0);
  EXPECT_EQ(0, hsm_finalize());
}

}  // namespace
}  // namespace zmr
