// A third, independent oracle: OpenSSL's command line opens a request the
// library made for a central server, and makes the reply the library opens.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "services/transactiondata/transactiondataops.h"
#include "store/sessionstore.h"
#include "support/storesession.h"
#include "store/threadstore.h"
#include "support/pki.h"
#include "support/tempdir.h"
#include "support/txscheme.h"

namespace zmr {
namespace {

namespace tx = zmrtest::tx;

// Upper-case hexadecimal with two digits per byte, high nibble first; for example, the byte 0xA5
// becomes "A5". This is the form openssl's -K, -iv and hexkey options take.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// All files for one test share one temporary directory, because the openssl commands take their
// input and output as files.
struct Cli {
  std::string dir = zmrtest::makeTempDir("txcli");
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // Runs an openssl command; its standard output without the line end.
  std::string run(const std::string& args) const {
    std::string out;
    // Standard error goes to a file in the directory, so a failing command is reported with both
    // its arguments and what openssl printed there.
    EXPECT_EQ(0, zmrtest::runCommand("openssl " + args + " 2>" + path("err"), &out)) << args << "\n"
                                                                                     << zmrtest::readFile(path("err"));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string file(const std::string& name, const std::string& content) const {
    zmrtest::writeFile(path(name), content);
    return path(name);
  }
  // HMAC in upper-case hexadecimal.
  std::string mac(const char* digest, const std::string& keyhex, const std::string& data) const {
    // openssl mac prints the MAC as hex. The input file "macin" is rewritten on every call.
    return run(std::string("mac -digest ") + digest + " -macopt hexkey:" + keyhex + " -in " + file("macin", data) +
               " HMAC");
  }
};

// OpenSSL's command line checks the library from outside. It unwraps the base key, derives the
// subkeys, checks the tag and decrypts a request the library made, then builds a reply the library
// must open.
TEST(TransactionDataCli, OpenSslCommandLineAgrees) {
  zmrtest::StoreSession session;
  EvpPkeyPtr serverkey = zmrtest::testKey(2048, 55);
  Cli cli;
  std::string keypem = cli.path("server.pem");
  {
    // The inner scope closes the BIO, so the PEM file is flushed before openssl reads it.
    BioPtr bio(BIO_new_file(keypem.c_str(), "w"));
    ASSERT_TRUE(bio);
    ASSERT_EQ(1, PEM_write_bio_PrivateKey(bio.get(), serverkey.get(), nullptr, nullptr, 0, nullptr, nullptr));
  }

  const std::string plain = "operation=initSession&nonce=abc%3D";
  EncryptedRequest request;
  ASSERT_EQ(0, encrypttransactiondata(session.state(), plain, tx::modulusHex(serverkey.get()), request));
  std::string wrapped, cipher, tag;
  ASSERT_TRUE(tx::unb64(request.enckey, wrapped));
  ASSERT_TRUE(tx::unb64(request.encdata, cipher));
  ASSERT_TRUE(tx::unb64(request.encauth, tag));

  // The base key is wrapped with RSA PKCS#1 v1.5 padding under the server's key, which is why the
  // pkcs1 padding mode unwraps it.
  cli.run("pkeyutl -decrypt -inkey " + keypem + " -pkeyopt rsa_padding_mode:pkcs1 -in " + cli.file("wrapped", wrapped) +
          " -out " + cli.path("basekey"));
  std::string basekey = zmrtest::readFile(cli.path("basekey"));
  ASSERT_EQ(32u, basekey.size());
  EXPECT_EQ(tx::b64(basekey), request.basekey.view());

  // Each subkey is HMAC-SHA256 of a fixed label, keyed with the base key. The IV keeps the first
  // 32 hex digits, which are the 16 bytes AES-CBC needs.
  std::string enc = cli.mac("SHA256", hex(basekey), "requestEncryptionKey");
  std::string iv = cli.mac("SHA256", hex(basekey), "requestInitVector").substr(0, 32);
  std::string mackey = cli.mac("SHA256", hex(basekey), "requestAuthenticationKey");
  // The request tag is HMAC-SHA1 under the derived MAC key, taken over the ciphertext followed by
  // the wrapped key.
  EXPECT_EQ(hex(tag), cli.mac("SHA1", mackey, cipher + wrapped));
  // With -K and -iv, enc uses the raw key and IV instead of deriving them from a password, and
  // removes the PKCS#7 padding.
  cli.run("enc -d -aes-256-cbc -K " + enc + " -iv " + iv + " -in " + cli.file("cipher", cipher) + " -out " +
          cli.path("plain"));
  EXPECT_EQ(plain, zmrtest::readFile(cli.path("plain")));

  // The reply, made with the response labels.
  const std::string reply = "nonce=abc%3D&tid=42";
  // The response labels derive a second, different key set from the same base key.
  enc = cli.mac("SHA256", hex(basekey), "responseEncryptionKey");
  iv = cli.mac("SHA256", hex(basekey), "responseInitVector").substr(0, 32);
  mackey = cli.mac("SHA256", hex(basekey), "responseAuthenticationKey");
  cli.run("enc -e -aes-256-cbc -K " + enc + " -iv " + iv + " -in " + cli.file("reply", reply) + " -out " +
          cli.path("replycipher"));
  std::string replycipher = zmrtest::readFile(cli.path("replycipher"));
  // Unlike the request tag, the reply tag covers only the ciphertext.
  std::string replytag = cli.mac("SHA1", mackey, replycipher);
  std::string replytagbytes;
  // The hex tag is turned back into raw bytes, two digits at a time, so it can be base64-encoded
  // for the library.
  for (size_t i = 0; i + 1 < replytag.size(); i += 2)
    replytagbytes += static_cast<char>(std::stoi(replytag.substr(i, 2), nullptr, 16));
  SecretString opened;
  // The library takes the base key and both reply fields as base64 text.
  ASSERT_EQ(0, decrypttransactionresponse(request.basekey.value, tx::b64(replycipher), tx::b64(replytagbytes), opened));
  EXPECT_EQ(reply, opened.view());
}

}  // namespace
}  // namespace zmr
