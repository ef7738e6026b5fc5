// Info items, documents, hashing, text and triple DES through the exported
// functions, checked against the openssl command line where it can say.
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <string>

#include "support/apitest.h"
#include "support/merchant.h"
#include "support/tempdir.h"

namespace {

// Turns each pair of hex digits into one byte, so "0123" gives 0x01 0x23. An odd trailing digit is
// dropped.
std::string hexbytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string b64(const std::string& bytes) {
  char* out = nullptr;
  // EXPECT is used because ASSERT only works in functions that return void.
  EXPECT_EQ(0, zmr_base64encode(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &out));
  return zmrtest::take(out);
}

struct Services : ::testing::Test {
  // One library instance and one merchant session serve every test in the suite. Both are static
  // so they outlive each test object.
  static void SetUpTestSuite() {
    ASSERT_EQ(zmr_initialize(), 0);
    files = new zmrtest::MerchantFiles(zmrtest::makeMerchantFiles("services"));
    session = zmrtest::openMerchant(*files);
    ASSERT_GE(session, 0);
  }
  static void TearDownTestSuite() {
    // The library is finalized before the files object the session was opened from is destroyed.
    EXPECT_EQ(0, zmr_finalize());
    delete files;
  }
  // Clearing the items after each test leaves the shared session's store empty for the next test.
  // DocumentsAndSignedData relies on this for its first 2022.
  void TearDown() override { EXPECT_EQ(0, zmr_removeinfoitems(session)); }
  static inline int session = -1;
  static inline zmrtest::MerchantFiles* files = nullptr;
};

TEST_F(Services, InfoItems) {
  // Keys are matched without regard to case. Setting "ORDERID" after "OrderId" does not displace
  // the first value, so both reads below return "first".
  ASSERT_EQ(zmr_setinfoitem(session, "OrderId", "first"), 0);
  ASSERT_EQ(zmr_setinfoitem(session, "ORDERID", "second"), 0);
  char* out = nullptr;
  ASSERT_EQ(zmr_getinfoitem(session, "orderid", &out), 0);
  EXPECT_EQ(zmrtest::take(out), "first");
  ASSERT_EQ(zmr_getreportdata(session, "OrderID", &out), 0);
  EXPECT_EQ(zmrtest::take(out), "first");
  // A non-null sentinel proves that the failed lookup writes nullptr instead of leaving the
  // pointer as it was.
  out = reinterpret_cast<char*>(1);
  EXPECT_EQ(zmr_getinfoitem(session, "missing", &out), 2022);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(zmrtest::recentError(session),
            "getinfoitem_getinfoitem: An error occured trying to get the requested item from sessionstore.\n");
  // Reading the recent error empties it, so the second read returns "".
  EXPECT_EQ(zmrtest::recentError(session), "");
  EXPECT_EQ(zmr_removeinfoitems(session), 0);
  EXPECT_EQ(zmr_getinfoitem(session, "orderid", &out), 2022);
  // session + 1 was never opened, so the call gives 2009.
  EXPECT_EQ(zmr_setinfoitem(session + 1, "k", "v"), 2009);
}

TEST_F(Services, DocumentsAndSignedData) {
  char *a = nullptr, *b = nullptr;
  EXPECT_EQ(zmr_getsigneddata(session, 0, &a, &b), 2022);  // the looked-up head is empty
  EXPECT_EQ(zmr_setsigneddata(session, "c2lnbmVk"), 0);
  EXPECT_EQ(zmr_setsigneddata(session, "c2Vjb25k"), 0);
  EXPECT_EQ(zmr_adddocumenttext(session, "Pay 10 EUR", "invoice"), 0);  // fills the head's content
  EXPECT_EQ(zmr_adddocumentxml(session, "<a/>", "<xsl/>", "order"), 0);
  // After two signed-data entries and two documents, index 3 holds no document. The call gives
  // 2022 with the message checked below.
  EXPECT_EQ(zmr_getsigneddata(session, 3, &a, &b), 2022);
  EXPECT_NE(zmrtest::recentError(session).find("getinfoitem::getsigneddata: No document on requested index.\n"),
            std::string::npos);
  EXPECT_EQ(zmr_getsignatureandfullocsp(session, 0, &a, &b), 2022);
  EXPECT_EQ(zmrtest::recentError(session),
            "getinfoitem::getsignatureandfullocsp: Full OCSP missing on requested index.\n");
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(zmr_removeinfoitems(session), 0);
  // zmr_removeinfoitems also drops the documents, so index 0 is empty again.
  EXPECT_EQ(zmr_getsigneddata(session, 0, &a, &b), 2022);
}

TEST_F(Services, HashesMatchOpenssl) {
  std::string dir = zmrtest::makeTempDir("hash");
  // The newline and the bytes 0x01 and 0xff show that hashing runs over raw bytes, not text.
  std::string data = "The quick brown fox\n\x01\xff";
  zmrtest::writeFile(dir + "/data", data);
  char* b64 = nullptr;
  ASSERT_EQ(zmr_base64encode(session, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &b64), 0);
  std::string text = zmrtest::take(b64);
  struct {
    int algorithm;
    const char* openssl;
    size_t length;
  } cases[] = {{ZMR_HASH_SHA1, "sha1", 28}, {ZMR_HASH_MD5, "md5", 24}, {ZMR_HASH_SHA256, "sha256", 44}};
  for (const auto& c : cases) {
    char* digest = nullptr;
    // zmr_hashdata takes Base64 input and hands back a Base64 digest. That is why the same file
    // hashed by openssl and piped through base64 -w0 must match exactly.
    ASSERT_EQ(zmr_hashdata(session, &digest, c.algorithm, text.c_str()), 0);
    std::string expected;
    zmrtest::runCommand(std::string("openssl dgst -") + c.openssl + " -binary '" + dir + "/data' | base64 -w0",
                        &expected);
    std::string got = zmrtest::take(digest);
    EXPECT_EQ(got, expected) << c.openssl;
    EXPECT_EQ(got.size(), c.length);
  }
  char* digest = nullptr;
  // The asterisk is not a Base64 character, so decoding fails first with 21002 and no digest is
  // handed out.
  EXPECT_EQ(zmr_hashdata(session, &digest, ZMR_HASH_SHA256, "no*base64"), 21002);
  EXPECT_EQ(digest, nullptr);
  EXPECT_NE(zmrtest::recentError(session).find("hashdata_hashdata: An error occured trying to base64 decode"),
            std::string::npos);
}

TEST_F(Services, RandomBase64AndLineBreaks) {
  char* out = nullptr;
  ASSERT_EQ(zmr_getrandom(session, &out, 20), 0);
  std::string r1 = zmrtest::take(out);
  // 20 random bytes form 7 groups of up to 3 bytes, so they encode to 7 × 4 = 28 characters.
  EXPECT_EQ(r1.size(), 28u);
  ASSERT_EQ(zmr_getrandom(session, &out, 20), 0);
  // Two 20-byte draws that come out equal are treated as a failure.
  EXPECT_NE(zmrtest::take(out), r1);
  EXPECT_EQ(zmr_getrandom(session, &out, 0), 33001);
  EXPECT_EQ(zmr_getrandom(session, &out, 1ull << 32), 33001);  // never truncated to 0

  // Only CR and LF are removed. The space before c stays, so "a\r\nb\n c" becomes "ab c".
  ASSERT_EQ(zmr_removecrlf(session, "a\r\nb\n c", &out), 0);
  EXPECT_EQ(zmrtest::take(out), "ab c");
  ASSERT_EQ(zmr_removecrlf(session, "\r\n\n", &out), 0);
  EXPECT_EQ(zmrtest::take(out), "");

  unsigned char* bytes = nullptr;
  // length starts at 99 so the check below proves the call writes the decoded length.
  uint64_t length = 99;
  // The CR LF inside the input is skipped. The two 4-character groups give 3 bytes and 1 byte, 4
  // in all.
  ASSERT_EQ(zmr_base64decode(session, "YWJj\r\nZA==", &bytes, &length), 0);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), "abcd");
  // The decoded bytes belong to the library and go back through zmr_free.
  EXPECT_EQ(0, zmr_free(bytes));
  // Three characters do not make a full Base64 group. The call gives 21002, sets bytes to nullptr,
  // and records two lines, the inner decoder's first and then the caller's.
  EXPECT_EQ(zmr_base64decode(session, "YWJ", &bytes, &length), 21002);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(zmrtest::recentError(session),
            "base64_decodebase64: Unable to decode data. The data is not valid Base64.\n"
            "base64decode_base64decode: An error occured trying to base 64 decode the data\n");
  // An empty input is refused with 21001 instead of producing an empty string.
  EXPECT_EQ(zmr_base64encode(session, reinterpret_cast<const unsigned char*>(""), 0, &out), 21001);
}

TEST_F(Services, TripleDesMatchesOpenssl) {
  std::string dir = zmrtest::makeTempDir("tdes");
  const std::string keyhex = "0123456789abcdeffedcba9876543210";
  // A 16-byte key is two-key triple DES, which is what openssl's des-ede-cbc uses. "eight by" is
  // exactly one 8-byte block.
  std::string key = b64(hexbytes(keyhex)), plain = "eight by", cipher;
  zmrtest::writeFile(dir + "/plain", plain);
  zmrtest::runCommand(
      "openssl enc -des-ede-cbc -K " + keyhex + " -iv 0000000000000000 -in '" + dir + "/plain' | base64 -w0", &cipher);
  ASSERT_EQ(cipher.size(), 24u);  // 16 bytes: a full block of padding added
  char* out = nullptr;
  // The plaintext goes in as Base64. "ZWlnaHQgYnk=" must be the Base64 of plain for the result to
  // match openssl's ciphertext.
  ASSERT_EQ(symmetricencrypt(session, key.c_str(), "ZWlnaHQgYnk=", &out), 0) << zmrtest::recentError(session);
  EXPECT_EQ(zmrtest::take(out), cipher);
  ASSERT_EQ(symmetricdecrypt(session, key.c_str(), cipher.c_str(), &out), 0);
  EXPECT_EQ(zmrtest::take(out), "ZWlnaHQgYnk=");

  // 24 key bytes: only the first 16 count.
  std::string longkey = b64(hexbytes(keyhex + "aaaaaaaaaaaaaaaa"));
  ASSERT_EQ(symmetricdecrypt(session, longkey.c_str(), cipher.c_str(), &out), 0);
  EXPECT_EQ(zmrtest::take(out), "ZWlnaHQgYnk=");

  std::string otherkey = b64(hexbytes("00112233445566778899aabbccddeeff"));
  int rc = symmetricdecrypt(session, otherkey.c_str(), cipher.c_str(), &out);
  // With a wrong key, the padding of the last block usually fails to check out (23003). It can
  // look valid by chance, so a 0 return is accepted too.
  EXPECT_TRUE(rc == 23003 || rc == 0);
  if (rc == 23003) {
    EXPECT_EQ(zmrtest::recentError(session),
              "symmetricdecrypt::symmetricdecrypt: An error occured trying to finish the decrypt function.\n");
  }
  EXPECT_EQ(symmetricencrypt(session, "YWJj", "ZWlnaHQgYnk=", &out), 33002);  // 3-byte key
  // An empty Base64 plaintext is refused with 21002 and out is left null.
  EXPECT_EQ(symmetricencrypt(session, key.c_str(), "", &out), 21002);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
