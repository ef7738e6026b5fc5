/*
 * Answers a client's authentication request. The decoded client challenge is signed with the
 * authentication key together with the channel nonce, and then a base64 server challenge is built
 * for the client to sign. Without a header, that challenge is fresh random bytes followed by the
 * webaddress property. With a non-empty header, it is the header's text, which must contain the
 * merchant's name, converted for a phone together with a random reference. Because signing comes
 * first, a failure while building the challenge leaves signature set.
 */
#include <openssl/rand.h>

#include <vector>

#include "misc/status.h"
#include "services/challenges/challengesops.h"
#include "services/entry.h"
#include "services/mobile/mobiletext.h"
#include "services/signing/signingops.h"
#include "store/sessionstore.h"
#include "tools/certificates/certtools.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

constexpr Where kAt{"authenticateserver_authenticateserver: ", true};

// ASCII digits and letters only, so the reference is plain text.
bool alphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Six letters or digits, each a random byte drawn until it is one.
int drawreference(std::string& out) {
  out.clear();
  // Each byte is drawn alone and kept only when it is alphanumeric. That is 62 of 256 values, so
  // about four draws are needed per character.
  while (out.size() < kMobileReferenceLength) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) {
      setlasterror(
          "generatemerchantreference_generatemerchantreference: An error occured trying to generate random "
          "merchant reference.\n");
      return kReferenceRandom;
    }
    if (alphanumeric(b)) out.push_back(static_cast<char>(b));
  }
  return kOk;
}

int browserchallenge(std::string_view webaddress, std::string& out) {
  std::string challenge(kServerRandomLength, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(challenge.data()), static_cast<int>(kServerRandomLength)) != 1)
    return fail(kChallengeRandom, kAt, "An error occured trying to generate the 20 byte serverchallenge random.");
  // The random bytes come first and the webaddress is appended raw: a 15-character address gives
  // 35 bytes before encoding.
  challenge.append(webaddress);
  if (int rc = encodebase64(challenge, out); rc != kOk)
    return fail(rc, kAt, "An error occured trying to base64 encode the serverchallenge.");
  return kOk;
}

int mobilechallenge(const Session& s, std::string_view header, std::optional<std::string_view> flag, std::string& out) {
  std::string merchant;
  if (int rc = get_merchant_name(s, merchant); rc != kOk)
    return fail(rc, kAt, "An error occured trying to get merchant name.");
  std::vector<unsigned char> decoded;
  if (int rc = decodebase64(header, decoded); rc != kOk)
    return fail(rc, kAt, "An error occured trying to base64 decode the authentication header.");
  std::string_view text = mobiletext({reinterpret_cast<const char*>(decoded.data()), decoded.size()});
  // The merchant's name may appear anywhere in the decoded text.
  if (text.find(merchant) == std::string_view::npos)
    return fail(kChallengeNoMerchant, kAt, "The mobile server challenge does not contain the merchant's name.");
  std::string reference;
  // A reference is drawn for every mobile challenge; flag goes to the converter with it.
  if (int rc = drawreference(reference); rc != kOk) return rc;
  // A single trailing "(" is removed before conversion.
  if (!text.empty() && text.back() == '(') text.remove_suffix(1);
  std::string converted;
  if (int rc = preparetextformobileauth(text, reference, converted, flag); rc != kOk)
    return fail(rc, kAt, "An error occured trying to convert the mobile challenge.");
  if (int rc = encodebase64(converted, out); rc != kOk)
    return fail(rc, kAt, "An error occured trying to base64 encode the serverchallenge.");
  return kOk;
}

}  // namespace

int authenticateserver(const Session& s, std::string& signature, std::string& serverchallenge,
                       std::string_view clientchallenge, std::optional<std::string_view> header,
                       std::optional<std::string_view> flag) {
  signature.clear();
  serverchallenge.clear();
  if (int rc = enterservice(s); rc != kOk) return rc;
  std::vector<unsigned char> challenge;
  if (int rc = decodebase64(clientchallenge, challenge); rc != kOk)
    return fail(rc, kAt, "An error occured trying to base64 decode the clientchallenge.");
  // A header that is present but empty takes the browser path.
  const bool mobile = header && !header->empty();
  std::string webaddress;
  if (!mobile) {
    // Read before signing, so a missing property fails before any signature is made.
    if (int rc = getproperty(s, "webaddress", webaddress); rc != kOk)
      return fail(rc, kAt, "Unable to find the webaddress configuration file parameter.");
  }
  if (int rc = signdata(s, challenge.data(), challenge.size(), signature, KeyRole::authentication, ChannelNonce::with);
      rc != kOk)
    return fail(rc, kAt, "An error occured trying to sign the clientchallenge and webaddress.");
  return mobile ? mobilechallenge(s, *header, flag, serverchallenge) : browserchallenge(webaddress, serverchallenge);
}

}  // namespace zmr
