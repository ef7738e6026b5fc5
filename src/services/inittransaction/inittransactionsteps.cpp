// Steps shared by the answer builders of transaction initialisation.
#include "misc/status.h"
#include "misc/stringoperations.h"
#include "services/challenges/challengesops.h"
#include "services/inittransaction/inittransactionops.h"
#include "services/items/itemsops.h"
#include "services/signing/signingops.h"
#include "services/transactiondata/requestfields.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

// The digests of a base64 text, or of the bytes it was made from.
int pushhashes(const Session& s, std::string_view value, const std::vector<unsigned char>* bytes,
               const BuilderLines& lines) {
  // With bytes, the digests cover the raw bytes; without them, they cover the characters of the
  // base64 text itself.
  std::string sha1, sha256;
  int rc = bytes != nullptr ? hashbytespair(s, sha1, sha256, bytes->data(), bytes->size(), nullptr)
                            : hashdatapair(s, sha1, sha256, value, nullptr);
  if (rc != kOk) return fail(rc, lines.at, "Could not hash the server challenge\n");
  // c_sc always gets the SHA-1 digest and c_scsha256 the SHA-256 one, pushed in that order; a
  // failure on the second leaves the first pushed.
  if (int rc = pushinfoitem(s, "c_sc", sha1); rc != kOk)
    return fail(rc, lines.at, "Could not set infoitem \"c_sc\".\n");
  if (int rc = pushinfoitem(s, "c_scsha256", sha256); rc != kOk)
    return fail(rc, lines.at, "Could not set infoitem \"c_scsha256\".\n");
  return kOk;
}

}  // namespace

// No bytes are passed, so the digests cover the characters of value rather than what it decodes
// to.
int pushchannelhashes(const Session& s, std::string_view value, const BuilderLines& lines) {
  return pushhashes(s, value, nullptr, lines);
}

int answerchallenge(const Session& s, std::string_view form, std::optional<std::string_view> header,
                    std::optional<std::string_view> flag, stringmap& answer, std::string& pkcs7,
                    const BuilderLines& lines) {
  // A request without clientChallenge fails with kNoClientChallenge before any server work is
  // done.
  std::optional<std::string> challenge = formfield(form, "clientChallenge");
  if (!challenge)
    return fail(kNoClientChallenge, lines.at, "Could not find \"clientChallenge\" in transaction data.\n");
  std::string server;
  // Fills pkcs7 with the merchant's signature and server with the server challenge; header and
  // flag are empty except for the mobile builder.
  if (int rc = authenticateserver(s, pkcs7, server, *challenge, header, flag); rc != kOk)
    return fail(rc, lines.at, "An error occured during AuthenticateServer.\n");
  // pkcs7 and serverChallenge are the first two answer entries, since the answer keeps insertion
  // order.
  if (int rc = addelement(answer, "pkcs7", pkcs7); rc != kOk) return rc;
  if (int rc = addelement(answer, "serverChallenge", server); rc != kOk) return rc;
  if (int rc = pushinfoitem(s, "serverChallenge", server); rc != kOk)
    return fail(rc, lines.at, "An error occured setting the infoitem \"serverchallenge\".\n");
  // The channel digests here cover the server challenge text.
  return pushchannelhashes(s, server, lines);
}

int signiteminfo(const Session& s, std::string& mimetype, std::string& pkcs7, std::string& signeddata,
                 const BuilderLines& lines) {
  // The mime type is read first because it decides whether xml and xsl or data are read next.
  if (int rc = popinfoitem(s, "mimeType", mimetype); rc != kOk)
    return fail(rc, lines.at, "Could not retrieve infoitem \"mimetype\".\n");
  // The comparison ignores case, so "TEXT/PLAIN" or "text/zmrxml" pass.
  const bool xml = iequals(mimetype, "text/ZMRXML");
  if (!xml && !iequals(mimetype, "text/plain") && !iequals(mimetype, "application/pdf"))
    return fail(kBadMimeType, lines.at, "Mime type is not valid for Zelmor use.\n");
  // The bytes behind signeddata, where they are at hand.
  std::vector<unsigned char> bytes;
  // On the XML path bytes stays empty, so the digests below cover the signeddata text.
  if (xml) {
    std::string document, stylesheet;
    if (int rc = popinfoitem(s, "xml", document); rc != kOk)
      return fail(rc, lines.at, "Could not retrieve infoitem \"xml\".\n");
    if (int rc = popinfoitem(s, "xsl", stylesheet); rc != kOk)
      return fail(rc, lines.at, "Could not retrieve infoitem \"xsl\".\n");
    if (int rc = signxml(s, document.data(), document.size(), stylesheet.data(), stylesheet.size(), pkcs7, signeddata);
        rc != kOk)
      return fail(rc, lines.at, "An error occured signing the XML.\n");
    if (int rc = pushinfoitem(s, "signeddata", signeddata); rc != kOk)
      return fail(rc, lines.at, "An error occured setting the infoitem \"signeddata\".\n");
  } else {
    std::string data;
    if (int rc = popinfoitem(s, "data", data); rc != kOk)
      return fail(rc, lines.at, "Could not retrieve infoitem \"data\".\n");
    // signeddata is the re-encoding of the decoded bytes, not the item text as it was stored.
    if (int rc = decodebase64(data, bytes); rc != kOk)
      return fail(rc, lines.at, "An error occured base64 decoding the input data to be signed.\n");
    if (int rc = encodebase64(bytes.data(), bytes.size(), signeddata); rc != kOk)
      return fail(rc, lines.at, "An error occured base64 encoding the data to be signed.\n");
    if (int rc = pushinfoitem(s, "signeddata", signeddata); rc != kOk)
      return fail(rc, lines.at, "An error occured setting the infoitem \"signeddata\".\n");
    // The signature covers the decoded bytes and carries the channel nonce.
    if (int rc = signdata(s, bytes.data(), bytes.size(), pkcs7, KeyRole::signing, ChannelNonce::with); rc != kOk)
      return fail(rc, lines.at, "An error occured during signing of data.\n");
  }
  // For XML, the digests cover the signeddata text; for text/plain and PDF, the decoded document
  // bytes.
  if (int rc = pushhashes(s, signeddata, xml ? nullptr : &bytes, lines); rc != kOk) return rc;
  // pkcs7 is pushed last; an earlier failure leaves signeddata and the digests already pushed.
  if (int rc = pushinfoitem(s, "pkcs7", pkcs7); rc != kOk)
    return fail(rc, lines.at, "An error occured setting the infoitem \"pkcs7\".\n");
  return kOk;
}

int addchannel(const Session& s, std::string_view pkcs7, KeyRole role, stringmap& answer, const BuilderLines& lines) {
  // The PKCS#7 is the merchant's own: its signer is the certificate of
  // role, which the session holds already parsed.
  X509* cert = nullptr;
  // The key role picks the certificate: authentication, or signing for every other role.
  int rc = role == KeyRole::authentication ? getauthcert(s, &cert) : getsigncert(s, &cert);
  std::string signature, channel;
  // signchannel runs only when the certificate was found; either failure gives the same
  // recent-error line.
  if (rc == kOk) rc = signchannel(s, pkcs7, channelsigner(cert), signature, channel);
  if (rc != kOk) return fail(rc, lines.at, "An error occured creating the ZMR channel.\n");
  if (int rc = addelement(answer, "zmrChannel", channel); rc != kOk) return rc;
  return addelement(answer, "zmrChannelSignature", signature);
}

int addoptionalitems(const Session& s, stringmap& answer, int count, const BuilderLines& lines) {
  // count takes a prefix of kOptionalItems: 5 adds all of them, and 4 leaves out
  // userIDKeystrokeData.
  for (int i = 0; i < count; ++i) {
    // Mandatory is 0, so an unset item is skipped and only a real fetch error stops the loop.
    if (int rc = add_infoitem_to_map(s, answer, kOptionalItems[i], std::nullopt, 0); rc != kOk)
      return fail(rc, lines.at, lines.optional[i]);
  }
  return kOk;
}

int encryptinitanswer(const stringmap& answer, std::string_view basekey, std::string& out, const BuilderLines& lines) {
  std::string plain;
  // The answer is form-encoded in insertion order before it is encrypted under the request's base
  // key.
  if (int rc = tourlencodedstring(&answer, plain); rc != kOk) return fail(rc, lines.at, lines.encode);
  if (int rc = encrypt_response(plain, basekey, out); rc != kOk) return fail(rc, lines.at, lines.encrypt);
  return kOk;
}

}  // namespace zmr
