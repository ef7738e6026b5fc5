/*
 * Builds and signs the channel text that ties a client's PKCS#7 to the merchant's "c_" request
 * items. createsecurechannel parses the PKCS#7 once, reads the signer's key size and requires the
 * random nonce attribute, then hands over to signchannel. signchannel digests the PKCS#7, appends
 * the items, signs the text with a key picked from the signer certificate's key usage, and
 * base64-encodes the text. channelsigner gives callers that already hold the certificate the same
 * key-bit value without parsing.
 */
#include <charconv>

#include "misc/status.h"
#include "services/challenges/challengesops.h"
#include "services/entry.h"
#include "services/items/itemsops.h"
#include "services/signing/signingops.h"
#include "services/verifying/verifyingops.h"
#include "store/setup.h"
#include "tools/certificates/certtools.h"
#include "tools/codecs/base64.h"
#include "tools/pkcs7/check_signed_attribute.h"

namespace zmr {
namespace {

constexpr const char* kNoSize =
    "createsecurechannel_createsecurechannel: An error occured trying to calculate the size of the channel. No "
    "channel data present in sessionstore\n";

constexpr Where kAt{"createsecurechannel_createsecurechannel: ", true};

// Appends "&key=value" for every channel item of the calling thread.
int appendchannelitems(const Session& s, std::string& channel) {
  int count = 0;
  // Not found is accepted here, because it leaves count at 0 and is then reported by the zero
  // check below.
  int rc = wildcard_countinfoitems(s, "c_", &count);
  if (rc != kOk && rc != kNotFound) {
    setlasterror(
        "createsecurechannel_calculate_channel_size: An error occured trying to get the the number of "
        "channel items stored in sessioncontext.\n");
    // Each failure adds two lines, the specific cause first and then the shared summary.
    setlasterror(kNoSize);
    return rc;
  }
  if (count == 0) {
    setlasterror(
        "createsecurechannel_calculate_channel_size: No channel parameters with the prefix \"c_\" was "
        "present in sessionstore\n");
    setlasterror(kNoSize);
    return kNotFound;
  }
  for (int i = 0; i < count; ++i) {
    std::string key, value;
    // Items are read by index, so the text follows the store's order for indexes 0 to count - 1.
    if (int rc = wildcard_popinfoitem(s, "c_", i, key, value); rc != kOk) {
      setlasterror(
          "createsecurechannel_calculate_channel_size: An error occured trying to get a wildcard infoitem "
          "from sessionstore.\n");
      setlasterror(kNoSize);
      return rc;
    }
    // Keys and values are appended as returned, with no escaping.
    channel.append("&").append(key).append("=").append(value);
  }
  return kOk;
}

int64_t keybits(std::string_view text) {
  int64_t bits = 0;
  // from_chars leaves bits at 0 when the text does not start with digits, and stops at the first
  // non-digit: "2048" gives 2048.
  std::from_chars(text.data(), text.data() + text.size(), bits);
  return bits;
}

}  // namespace

ChannelSigner channelsigner(X509* cert) {
  std::string text;
  // An unreadable key size gives 0, which selects SHA-1 in signchannel.
  return {getkeysize(cert, text) == kOk ? keybits(text) : 0, cert};
}

int signchannel(const Session& s, std::string_view pkcs7, const ChannelSigner& signer, std::string& signature,
                std::string& channel) {
  signature.clear();
  channel.clear();
  std::string digest;
  // Fewer than 1025 bits means at most 1024, so SHA-1 is used; 2048 bits uses SHA-256.
  if (int rc = hashdata(s, digest, signer.keybits < 1025 ? "sha1" : "sha256", pkcs7); rc != kOk)
    return fail(rc, kAt, "An error occured trying to digest the base64 encoded order.");
  std::string text = "h=" + digest;
  if (int rc = appendchannelitems(s, text); rc != kOk) return rc;
  // Read here, after the digest cleared the recent error, so that the
  // reader's lines stay before the channel's.
  std::string usage;
  if (int rc = readpkcs7item(nullptr, signer.cert, "keyusage", usage); rc != kOk)
    return fail(rc, kAt, "Unable to extract keyusage from signing certificate in pkcs7.");
  // Only the exact text "authentication" selects the authentication key; any other usage signs
  // with the signing key.
  const KeyRole role = usage == "authentication" ? KeyRole::authentication : KeyRole::signing;
  // Signed without the channel nonce, unlike the client challenge signed in authenticateserver.
  if (int rc = signdata(s, text, signature, role, ChannelNonce::without); rc != kOk)
    return fail(rc, kAt, "An error occured trying to sign the encrypted channel.");
  if (int rc = encodebase64(text, channel); rc != kOk)
    return fail(rc, kAt, "An error occured trying to base64 encode the channel data.");
  return kOk;
}

int createsecurechannel(const Session& s, std::string_view pkcs7, std::string& signature, std::string& channel) {
  signature.clear();
  channel.clear();
  if (int rc = enterservice(s); rc != kOk) return rc;
  // Read once: decoding a PKCS#7's certificates is most of the work here.
  Pkcs7Ptr p7;
  X509* cert = nullptr;
  std::string keysize;
  // A failure to open the PKCS#7 and a missing key size share one message.
  int rc = openpkcs7signer(pkcs7, p7, cert);
  if (rc == kOk) rc = readpkcs7item(p7.get(), cert, "keysize", keysize);
  if (rc != kOk) return fail(rc, kAt, "The pkcs7 doesn't have a keysize attribute.");
  // The attribute required is the PKCS#9 random nonce.
  if (int rc = check_signed_attribute(p7.get(), NID_pkcs9_randomNonce); rc != kOk)
    return fail(rc, kAt, "The incoming pkcs#7 does not contain the ZMR Channel signed attribute.");
  // cert came from openpkcs7signer along with p7, and p7 remains in scope until signchannel
  // returns.
  return signchannel(s, pkcs7, ChannelSigner{keybits(keysize), cert}, signature, channel);
}

}  // namespace zmr
