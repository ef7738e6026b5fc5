/*
 * Wraps XML and XSL text in a fixed envelope, signs that text through signdata with the signing
 * key and the channel nonce, and returns the signature and the base64 envelope. Both outputs are
 * cleared first.
 */
#include <cstring>
#include <new>

#include "misc/status.h"
#include "services/entry.h"
#include "services/signing/signingops.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

// A text ends at its length or at its first NUL, whichever comes first.
std::string_view uptonul(const char* text, size_t length) {
  // A null text is empty, whatever its length.
  if (text == nullptr) return {};
  const void* nul = std::memchr(text, '\0', length);
  // With "ab", a NUL, "cd" and length 5, the view is "ab" with size 2.
  return {text, nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : length};
}

}  // namespace

int signxml(const Session& state, const char* xml, size_t xmllength, const char* xsl, size_t xsllength,
            std::string& pkcs7, std::string& envelope) {
  pkcs7.clear();
  envelope.clear();
  if (int rc = enterservice(state); rc != kOk) return rc;
  std::string text;
  try {
    std::string_view x = uptonul(xml, xmllength);
    std::string_view s = uptonul(xsl, xsllength);
    // 57 is the combined length of the fixed tags: 19 + 17 + 21.
    text.reserve(x.size() + s.size() + 57);
    text.append("<ZelmorXML><ZMRXML>").append(x).append("</ZMRXML><ZMRXSL>").append(s).append("</ZMRXSL></ZelmorXML>");
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemory, "signxml::signxml: Error allocating memory.\n");
  } catch (const std::length_error&) {
    return fail(kOutOfMemory, "signxml::signxml: Error allocating memory.\n");
  }
  // The profile defaults to fromitem, so the thread's cmsFormat item decides the ISO profile.
  if (int rc = signdata(state, text, pkcs7, KeyRole::signing, ChannelNonce::with); rc != kOk)
    return fail(rc, "signxml_signxml: An error occured trying to sign the ZMRXML xml structure.\n");
  // The envelope is the exact text that was signed.
  if (int rc = encodebase64(text, envelope); rc != kOk) {
    envelope.clear();
    return fail(rc, "signxml_signxml: An error occured trying to base64 encode the ZelmorXML structure.\n");
  }
  return 0;
}

}  // namespace zmr
