// The PKCS#11 client against SoftHSM2, a real module: logins, the slot
// search, signatures and decryptions checked with OpenSSL, the verifier-key
// import, and the failures a real token gives.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "hsmtest.h"
#include "support/pki.h"
#include "support/softhsm.h"

using hsmtest::MerchantSession;
using hsmtest::takeError;

namespace {

constexpr const char* kPin = "1234";

// Each test gets a fresh SoftHSM2 directory in SetUp and must make its tokens and import its keys
// before calling start(), because the module reads that directory only once, when it is
// initialised. p11 is then the same loaded module's function list, through which the tests read
// session states and create objects the way the host would.
class SoftHsmTest : public hsmtest::Test {
 protected:
  // Tokens are made before the module is initialised: SoftHSM2 reads its
  // token directory once.
  void makeToken(const std::string& label, const std::string& pin, uint64_t* slot = nullptr) {
    ASSERT_TRUE(zmrtest::initToken(hsm, label, pin, slot)) << hsm.log;
  }
  void importKey(const std::string& token, const std::string& pin, EVP_PKEY* key, const std::string& label,
                 const std::string& id) {
    ASSERT_TRUE(zmrtest::importKey(hsm, token, pin, key, label, id)) << hsm.log;
  }
  // The function list is fetched with RTLD_NOLOAD after the library has loaded and initialised the
  // module, so p11 calls reach that same initialised instance; if the module is not loaded yet,
  // p11 stays null and the assertion stops the test.
  void start() {
    ASSERT_EQ(0, zmr::hsm_loaddriver(zmrtest::kSoftHsmModule));
    ASSERT_EQ(0, zmr::hsm_initialize());
    p11 = hsmtest::moduleFunctions(zmrtest::kSoftHsmModule);
    ASSERT_NE(nullptr, p11);
  }
  // The usual merchant token: the signing and authentication keys.
  void SetUp() override {
    hsmtest::Test::SetUp();
    // testKey(2048, 0) and testKey(2048, 1) give two distinct keys, so a signature made with one
    // fails to verify with the other, which is how the tests tell which label the library used.
    ASSERT_TRUE(zmrtest::makeSoftHsm("softhsm", hsm));
    signkey = zmrtest::testKey(2048, 0);
    authkey = zmrtest::testKey(2048, 1);
  }
  // One token, "merchant", holding signkey (id 01) and authkey (id 02); its slot is written into
  // slot for the tests that pass it explicitly. start() comes last, per the ordering rule above.
  void startMerchantToken() {
    makeToken("merchant", kPin, &slot);
    importKey("merchant", kPin, signkey.get(), "signkey", "01");
    importKey("merchant", kPin, authkey.get(), "authkey", "02");
    start();
  }
  void TearDown() override {
    // Runs after every test, including the one that calls hsm_finalize itself, so a second
    // finalise is expected to return 0 as well.
    EXPECT_EQ(0, zmr::hsm_finalize());
    hsmtest::Test::TearDown();
  }

  // The state the host sees in a session of its own on the slot.
  CK_STATE hostSessionState(uint64_t onslot) {
    // A fresh session of the host's own: PKCS#11 login state is shared by all of an application's
    // sessions on a token, so CKS_RO_USER_FUNCTIONS here means some session still holds a login,
    // while CKS_RO_PUBLIC_SESSION means the token is logged out.
    CK_SESSION_HANDLE h;
    EXPECT_EQ(CKR_OK, p11->C_OpenSession(onslot, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_OK, p11->C_GetSessionInfo(h, &info));
    p11->C_CloseSession(h);
    return info.state;
  }
  CK_STATE sessionState(uint64_t handle) {
    CK_SESSION_INFO info{};
    // All ones on an invalid handle, a value no standard CK_STATE has, so a closed session never
    // matches an expected state.
    if (p11->C_GetSessionInfo(handle, &info) != CKR_OK) return ~CK_STATE{0};
    return info.state;
  }

  zmrtest::SoftHsm hsm;
  zmr::EvpPkeyPtr signkey;
  zmr::EvpPkeyPtr authkey;
  uint64_t slot = 0;
  CK_FUNCTION_LIST* p11 = nullptr;
};

TEST_F(SoftHsmTest, OpensSignsAndClosesWithSlotGivenOrSearched) {
  startMerchantToken();
  // The same scenario twice: first with the token's slot given, then with -1, which makes
  // hsm_opensession search the slots for the label; both runs must store the same slot id.
  for (int32_t slotarg : {static_cast<int32_t>(slot), -1}) {
    SCOPED_TRACE(slotarg);
    MerchantSession m;
    ASSERT_EQ(0, zmr::hsm_opensession(m.state(), "signkey", slotarg, kPin)) << takeError();
    ASSERT_NE(0u, m.context());
    uint64_t stored = 0;
    zmr::getslotid(m.state(), &stored);
    EXPECT_EQ(slot, stored);
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, sessionState(m.context()));

    std::vector<unsigned char> sig;
    // 51 is the DigestInfo length: the 19-byte prefix plus the 32-byte SHA-256. The temporary
    // vector lives until the end of the full expression, so its data pointer stays valid during
    // the call.
    ASSERT_EQ(0, zmr::hsm_signdata(m.state(), hsmtest::sha256DigestInfo("hello").data(), 51, sig, "signkey",
                                   zmr::HsmRsa::pkcs1))
        << takeError();
    EXPECT_TRUE(hsmtest::verifiesSha256(signkey.get(), "hello", sig));
    EXPECT_FALSE(hsmtest::verifiesSha256(authkey.get(), "hello", sig));

    uint64_t handle = m.context();
    ASSERT_EQ(0, zmr::hsm_closesession(m.state())) << takeError();
    EXPECT_EQ(0u, m.context());
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11->C_GetSessionInfo(handle, &info));
    // Closing the only session the library had on the token also ended its login, which the host's
    // fresh session now shows.
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, hostSessionState(slot));  // logged out: it was the last one
    EXPECT_EQ("", takeError());
  }
}

TEST_F(SoftHsmTest, RawSignatureIsThePlainRsaOperation) {
  startMerchantToken();
  MerchantSession m;
  ASSERT_EQ(0, zmr::hsm_opensession(m.state(), "signkey", static_cast<int32_t>(slot), kPin));
  // 256 bytes is the modulus length of a 2048-bit key; the leading zero keeps the block
  // numerically below the modulus, so the private operation followed by the public one, with no
  // padding, gives back the same 256 bytes.
  std::vector<unsigned char> block(256, 0x11);
  block[0] = 0x00;
  std::vector<unsigned char> sig;
  ASSERT_EQ(0, zmr::hsm_signdata(m.state(), block.data(), block.size(), sig, "signkey", zmr::HsmRsa::raw))
      << takeError();
  ASSERT_EQ(256u, sig.size());
  zmr::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(signkey.get(), nullptr));
  std::vector<unsigned char> recovered(256);
  size_t len = recovered.size();
  ASSERT_EQ(1, EVP_PKEY_verify_recover_init(ctx.get()));
  ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING));
  ASSERT_EQ(1, EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &len, sig.data(), sig.size()));
  recovered.resize(len);
  EXPECT_EQ(block, recovered);
}

TEST_F(SoftHsmTest, DecryptsPkcs1OaepAndRaw) {
  startMerchantToken();
  MerchantSession m;
  ASSERT_EQ(0, zmr::hsm_opensession(m.state(), "signkey", static_cast<int32_t>(slot), kPin));
  const std::string basekey(32, '\x5c');
  const std::string label = "authkey";
  // The session was opened for signkey, but hsm_decrypt looks the key up by the label it is given,
  // here authkey.
  for (zmr::HsmRsa mechanism : {zmr::HsmRsa::pkcs1, zmr::HsmRsa::oaep}) {
    std::vector<unsigned char> wrapped = hsmtest::rsaEncrypt(authkey.get(), basekey, mechanism == zmr::HsmRsa::oaep);
    ASSERT_FALSE(wrapped.empty());
    zmr::SecretBytes plain;
    ASSERT_EQ(0, zmr::hsm_decrypt(m.state(), wrapped.data(), wrapped.size(), plain, &label, mechanism)) << takeError();
    EXPECT_EQ(basekey, std::string(plain.bytes.begin(), plain.bytes.end()));
  }
  // Raw: the whole padded block, 00 02 ... 00 key, as long as the modulus.
  std::vector<unsigned char> wrapped = hsmtest::rsaEncrypt(authkey.get(), basekey, false);
  zmr::SecretBytes block;
  ASSERT_EQ(0, zmr::hsm_decrypt(m.state(), wrapped.data(), wrapped.size(), block, &label, zmr::HsmRsa::raw))
      << takeError();
  // For a 256-byte block carrying a 32-byte key, the zero separator sits at index 256 - 33 = 223
  // and the key fills indexes 224 to 255.
  ASSERT_EQ(256u, block.bytes.size());
  EXPECT_EQ(0, block.bytes[0]);
  EXPECT_EQ(2, block.bytes[1]);
  EXPECT_EQ(0, block.bytes[256 - 33]);
  EXPECT_EQ(basekey, std::string(block.bytes.end() - 32, block.bytes.end()));
}

TEST_F(SoftHsmTest, BadCiphertextIsReported) {
  startMerchantToken();
  MerchantSession m;
  ASSERT_EQ(0, zmr::hsm_opensession(m.state(), "signkey", static_cast<int32_t>(slot), kPin));
  const std::string label = "authkey";
  std::vector<unsigned char> wrapped = hsmtest::rsaEncrypt(authkey.get(), "x", false);
  // 255 bytes, so both PKCS#1 and raw decryption fail inside C_Decrypt with 25037 and leave plain
  // empty; only the start of the message is compared, so the PKCS#11 error name after it is not
  // pinned.
  wrapped.pop_back();  // wrong length for the key
  for (zmr::HsmRsa mechanism : {zmr::HsmRsa::pkcs1, zmr::HsmRsa::raw}) {
    zmr::SecretBytes plain;
    EXPECT_EQ(25037, zmr::hsm_decrypt(m.state(), wrapped.data(), wrapped.size(), plain, &label, mechanism));
    std::string error = takeError();
    EXPECT_EQ(0u, error.find("hsmclient_hsm_decrypt: An error occured calling C_Decrypt on the hsm PKCS11 driver.\n"
                             "The PKCS#11 error was: "))
        << error;
    EXPECT_TRUE(plain.bytes.empty());
  }
}

TEST_F(SoftHsmTest, VerifierKeyIsImportedOnceAndDecrypts) {
  startMerchantToken();
  MerchantSession m;
  ASSERT_EQ(0, zmr::hsm_opensession(m.state(), "signkey", static_cast<int32_t>(slot), kPin));
  // A third key, on no token, standing for the verifier key imported below.
  zmr::EvpPkeyPtr verifier = zmrtest::testKey(2048, 2);

  zmr::SecretBytes plain;
  std::vector<unsigned char> wrapped = hsmtest::rsaEncrypt(verifier.get(), "central", false);
  // With a null label hsm_decrypt uses the stored verifier key, and none has been stored for this
  // merchant session yet, so it fails with 2042.
  EXPECT_EQ(2042, zmr::hsm_decrypt(m.state(), wrapped.data(), wrapped.size(), plain, nullptr, zmr::HsmRsa::pkcs1));
  EXPECT_EQ(
      "hsmclient_hsm_opensession: An error occured trying to store the CSFEV private keyhandle for the current "
      "merchant during opensession.\n",
      takeError());

  // The merchant's own session is read-only; the import must still work.
  ASSERT_EQ(0, zmr::hsm_createp11privkeyhandle(m.state(), verifier.get(), "CentralVerifier")) << takeError();
  EXPECT_EQ("", takeError());
  uint64_t first = 0;
  ASSERT_EQ(0, zmr::getverifierkeyhandle(m.state(), &first));
  // A token object: usable after the import's own session has closed.
  ASSERT_EQ(0, zmr::hsm_decrypt(m.state(), wrapped.data(), wrapped.size(), plain, nullptr, zmr::HsmRsa::pkcs1))
      << takeError();
  EXPECT_EQ("central", std::string(plain.bytes.begin(), plain.bytes.end()));

  MerchantSession other;
  ASSERT_EQ(0, zmr::hsm_opensession(other.state(), "signkey", static_cast<int32_t>(slot), kPin));
  // A second merchant session imports the same key under the same label; it must get the same
  // handle as the first, and the search below checks that no second object was made.
  ASSERT_EQ(0, zmr::hsm_createp11privkeyhandle(other.state(), verifier.get(), "CentralVerifier"));
  uint64_t second = 0;
  ASSERT_EQ(0, zmr::getverifierkeyhandle(other.state(), &second));
  EXPECT_EQ(first, second);

  // Exactly one such object on the token.
  CK_SESSION_HANDLE h = m.context();
  // 15 is the length of "CentralVerifier"; the merchant session sees token objects, so the search
  // counts every object with that label.
  CK_ATTRIBUTE byLabel[] = {{CKA_LABEL, const_cast<char*>("CentralVerifier"), 15}};
  ASSERT_EQ(CKR_OK, p11->C_FindObjectsInit(h, byLabel, 1));
  CK_OBJECT_HANDLE found[4];
  CK_ULONG count = 0;
  ASSERT_EQ(CKR_OK, p11->C_FindObjects(h, found, 4, &count));
  p11->C_FindObjectsFinal(h);
  EXPECT_EQ(1u, count);
  // other is closed first, so m's close is the last one on the token.
  EXPECT_EQ(0, zmr::hsm_closesession(other.state()));
  EXPECT_EQ(0, zmr::hsm_closesession(m.state()));
}

TEST_F(SoftHsmTest, PublicKeyMarkedPrivateIsNotTakenForTheKey) {
  startMerchantToken();
  MerchantSession m;
  ASSERT_EQ(0, zmr::hsm_opensession(m.state(), "signkey", static_cast<int32_t>(slot), kPin));
  // A second public key object under the label, private like the key.
  CK_SESSION_HANDLE rw;
  // A read-write session of the host's own is needed to create a token object; since the merchant
  // session has already logged the token in, an object with CKA_PRIVATE set can be made here too.
  ASSERT_EQ(CKR_OK, p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw));
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  unsigned char modulus[256];
  unsigned char exponent[] = {1, 0, 1};
  BIGNUM* n = nullptr;
  ASSERT_EQ(1, EVP_PKEY_get_bn_param(signkey.get(), "n", &n));
  // The modulus is copied big-endian, left-padded to 256 bytes, so this public object matches
  // signkey and differs from it only in its class.
  BN_bn2binpad(n, modulus, sizeof modulus);
  BN_free(n);
  CK_ATTRIBUTE pub[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_LABEL, const_cast<char*>("signkey"), 7},
      {CKA_MODULUS, modulus, sizeof modulus},
      {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
      {CKA_VERIFY, &yes, sizeof yes},
  };
  CK_OBJECT_HANDLE created;
  ASSERT_EQ(CKR_OK, p11->C_CreateObject(rw, pub, 8, &created));
  p11->C_CloseSession(rw);

  // Every signature must verify under signkey, so each lookup picks the private key and never the
  // public object that shares its label.
  for (int i = 0; i < 4; ++i) {
    std::vector<unsigned char> sig;
    ASSERT_EQ(
        0, zmr::hsm_signdata(m.state(), hsmtest::sha256DigestInfo("x").data(), 51, sig, "signkey", zmr::HsmRsa::pkcs1))
        << takeError();
    EXPECT_TRUE(hsmtest::verifiesSha256(signkey.get(), "x", sig));
  }
}

TEST_F(SoftHsmTest, SearchSkipsTokensThatRefuseThePinOrLackTheLabel) {
  // Two tokens; the one the module lists first refuses the merchant's PIN.
  makeToken("t1", "1111");
  makeToken("t2", "2222");
  // Three entries: the two tokens plus the free, uninitialised slot that SoftHSM2 also lists.
  std::vector<zmrtest::SlotEntry> slots = zmrtest::listSlots(hsm);
  ASSERT_EQ(3u, slots.size()) << hsm.log;
  ASSERT_FALSE(slots[0].tokenLabel.empty());
  const zmrtest::SlotEntry& later = slots[1];
  // The PIN of the token listed second; the token listed first refuses it, so the search must skip
  // that token and go on.
  std::string pin = later.tokenLabel == "t1" ? "1111" : "2222";
  importKey(later.tokenLabel, pin, signkey.get(), "signkey", "01");
  start();

  MerchantSession m;
  ASSERT_EQ(0, zmr::hsm_opensession(m.state(), "signkey", -1, pin)) << takeError();
  uint64_t found = 0;
  zmr::getslotid(m.state(), &found);
  EXPECT_EQ(later.id, found);
  EXPECT_EQ("", takeError());
  EXPECT_EQ(0, zmr::hsm_closesession(m.state()));

  // The label nowhere: a PIN was refused on the way (by one token or by
  // both), so the search says the PIN may be the reason.
  for (const std::string& tried : {pin, std::string("9999")}) {
    SCOPED_TRACE(tried);
    MerchantSession n;
    EXPECT_EQ(25032, zmr::hsm_opensession(n.state(), "nosuchkey", -1, tried));
    EXPECT_EQ(
        "hsmclient_findslotforlabel: Did not find the object with the given label. The password may be wrong, "
        "check the PKCS#11 password.\n"
        "hsmclient_hsm_opensession: An error occured trying to find the token where the merchants credentials are "
        "stored.\n",
        takeError());
    EXPECT_EQ(0u, n.context());
  }
  // No token was left logged in by the search.
  for (const auto& s : slots) {
    // Slots with an empty token label are skipped; only initialised tokens are checked for a login
    // left behind.
    if (!s.tokenLabel.empty()) {
      EXPECT_EQ(CKS_RO_PUBLIC_SESSION, hostSessionState(s.id)) << s.tokenLabel;
    }
  }
}

TEST_F(SoftHsmTest, LoginOfOtherSessionsOnTheTokenIsKept) {
  startMerchantToken();
  MerchantSession first;
  ASSERT_EQ(0, zmr::hsm_opensession(first.state(), "signkey", static_cast<int32_t>(slot), kPin));
  // The search finds the token logged in already and must leave it so,
  // whether it finds the label or not.
  MerchantSession failed;
  // A search that fails on a token that is already logged in; its error text is taken at once so
  // that it does not reach later checks.
  EXPECT_EQ(25032, zmr::hsm_opensession(failed.state(), "nosuchkey", -1, kPin));
  takeError();
  EXPECT_EQ(CKS_RO_USER_FUNCTIONS, sessionState(first.context()));
  MerchantSession second;
  ASSERT_EQ(0, zmr::hsm_opensession(second.state(), "authkey", -1, kPin)) << takeError();
  EXPECT_EQ(CKS_RO_USER_FUNCTIONS, sessionState(first.context()));

  // Closing first must not log out the token while second still uses it; once second, the last
  // session, is closed, the host sees the token logged out.
  ASSERT_EQ(0, zmr::hsm_closesession(first.state()));
  EXPECT_EQ(CKS_RO_USER_FUNCTIONS, sessionState(second.context()));
  std::vector<unsigned char> sig;
  EXPECT_EQ(0, zmr::hsm_signdata(second.state(), hsmtest::sha256DigestInfo("y").data(), 51, sig, "signkey",
                                 zmr::HsmRsa::pkcs1));

  ASSERT_EQ(0, zmr::hsm_closesession(second.state()));
  EXPECT_EQ(CKS_RO_PUBLIC_SESSION, hostSessionState(slot));
}

TEST_F(SoftHsmTest, FailuresOfARealToken) {
  startMerchantToken();
  MerchantSession m;
  // A wrong PIN fails at C_Login with 25009, and no context is stored, so m can be opened again
  // later in this test.
  EXPECT_EQ(25009, zmr::hsm_opensession(m.state(), "signkey", static_cast<int32_t>(slot), "0000"));
  EXPECT_EQ(
      "hsmclient_hsm_opensession: An error occured calling C_Login on the hsm PKCS11 driver. Is your password "
      "correct ?\nThe PKCS#11 error was: PIN_INCORRECT\n",
      takeError());
  EXPECT_EQ(0u, m.context());

  // A slot id that the module does not have: C_OpenSession refuses it with 25007.
  EXPECT_EQ(25007, zmr::hsm_opensession(m.state(), "signkey", 424242, kPin));
  EXPECT_EQ(
      "hsmclient_hsm_opensession: An error occured calling C_OpenSession on the hsm PKCS11 driver\n"
      "The PKCS#11 error was: SLOT_ID_INVALID\n",
      takeError());

  // The label on no token, the PIN accepted: the search passes the free,
  // uninitialised token that SoftHSM2 lists too, and says nothing itself.
  EXPECT_EQ(25032, zmr::hsm_opensession(m.state(), "nosuchkey", -1, kPin));
  EXPECT_EQ(
      "hsmclient_hsm_opensession: An error occured trying to find the token where the merchants credentials are "
      "stored.\n",
      takeError());

  // After the three failures the same merchant session opens normally.
  ASSERT_EQ(0, zmr::hsm_opensession(m.state(), "signkey", static_cast<int32_t>(slot), kPin));
  std::vector<unsigned char> sig;
  // No private key has the label "missing": the result is 25030, the error text has two lines, and
  // sig stays empty.
  EXPECT_EQ(25030, zmr::hsm_signdata(m.state(), hsmtest::sha256DigestInfo("z").data(), 51, sig, "missing",
                                     zmr::HsmRsa::pkcs1));
  EXPECT_EQ(
      "hsmclient_hsm_findprivatekeyhandle: A private key with the the given label does not exist.\n"
      "hsmclient_hsm_signdata: An error occured trying to find the private key matching the label.\n",
      takeError());
  EXPECT_TRUE(sig.empty());
  EXPECT_EQ(0, zmr::hsm_closesession(m.state()));
}

// The host initialised the module itself: the library refuses it and leaves
// the host's use of it alone.
TEST_F(SoftHsmTest, ModuleInitialisedByTheHostIsNotFinalised) {
  // The token is made first; the host then loads and initialises the module through its own dlopen
  // handle and opens a session of its own before the library tries to initialise it.
  makeToken("merchant", kPin, &slot);
  void* host = dlopen(zmrtest::kSoftHsmModule, RTLD_NOW);
  ASSERT_NE(nullptr, host);
  auto getlist = reinterpret_cast<CK_C_GetFunctionList>(dlsym(host, "C_GetFunctionList"));
  CK_FUNCTION_LIST* hostp11 = nullptr;
  ASSERT_EQ(CKR_OK, getlist(&hostp11));
  ASSERT_EQ(CKR_OK, hostp11->C_Initialize(nullptr));
  CK_SESSION_HANDLE h;
  ASSERT_EQ(CKR_OK, hostp11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h));

  ASSERT_EQ(0, zmr::hsm_loaddriver(zmrtest::kSoftHsmModule));
  // The library's initialise is refused with 25003 and the driver is not reported as loaded;
  // opening a session then fails with 25033, and finalise still returns 0.
  EXPECT_EQ(25003, zmr::hsm_initialize());
  EXPECT_FALSE(zmr::hsm_driverloaded());
  MerchantSession m;
  EXPECT_EQ(25033, zmr::hsm_opensession(m.state(), "signkey", static_cast<int32_t>(slot), kPin));
  EXPECT_EQ(0, zmr::hsm_finalize());

  CK_SESSION_INFO info{};
  // The host's session is still valid after the library's finalise, so the host's own C_Finalize
  // succeeds and its handle is closed last.
  EXPECT_EQ(CKR_OK, hostp11->C_GetSessionInfo(h, &info));  // still initialised, session alive
  EXPECT_EQ(CKR_OK, hostp11->C_Finalize(nullptr));
  dlclose(host);
}

}  // namespace
