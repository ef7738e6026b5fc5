/*
 * Produces an enveloping XML signature of an order: the order is wrapped in an Object element and
 * digested, the digest is referenced from a SignedInfo signed with the merchant's signing key, and
 * everything is assembled into a Signature element with the signing certificate. The certificate
 * must carry one fixed policy. After the build, createxmldsig also reports the certificate's days
 * until expiry, and allocation failures inside the build become kOutOfMemory.
 */
#include <new>

#include "misc/status.h"
#include "services/entry.h"
#include "services/items/itemsops.h"
#include "services/signing/signingops.h"
#include "tools/certificates/certtools.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

#define ZMR_DSIG_NS "http://www.w3.org/2000/09/xmldsig#"

constexpr char kSignOnlyPolicy[] = "2.999.10.1.16.1.14.1";

struct Algorithms {
  const char* hashname;  // for hashdata
  const char* signature;
  const char* digest;
};
constexpr Algorithms kSha1 = {"sha1", ZMR_DSIG_NS "rsa-sha1", ZMR_DSIG_NS "sha1"};
constexpr Algorithms kSha256 = {"sha256", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                                "http://www.w3.org/2001/04/xmlenc#sha256"};

int build(const Session& s, std::string_view order, std::string& document) {
  int64_t keybits = 0;
  if (int rc = getmerchantkeysize(s, &keybits); rc != kOk) return rc;
  // A 1024-bit key selects the SHA-1 pair; any other size, 2048 for example, selects SHA-256.
  const Algorithms& algorithms = keybits == 1024 ? kSha1 : kSha256;

  std::string object;
  // The order is inserted as given, without escaping, and the digest covers this exact string, so
  // the Object written into the output must stay byte-identical to it. Its Id is what the
  // Reference URI "#envelopingData" points at.
  object.append("<Object xmlns=\"" ZMR_DSIG_NS "\" Id=\"envelopingData\">").append(order).append("</Object>");
  std::string digestvalue;
  if (int rc = hashbytes(s, digestvalue, algorithms.hashname, reinterpret_cast<const unsigned char*>(object.data()),
                         object.size());
      rc != kOk)
    return fail(rc, "createxmldsig_createxmldsig: An error occured trying to digest the base64 encoded order.\n");

  static constexpr char kNoCert[] =
      "createxmldsig_createxmldsig: An error occured trying to get the merchants signing certificate from "
      "sessionstore\n";
  X509* cert = nullptr;
  if (int rc = getsigncert(s, &cert); rc != kOk) return fail(rc, kNoCert);
  std::string policy;
  if (int rc = getpolicyoid(cert, policy); rc != kOk) return fail(rc, kNoCert);
  // This is an exact string comparison: any other policy, including one with an extra suffix,
  // yields kXmldsigPolicy.
  if (policy != kSignOnlyPolicy)
    return fail(kXmldsigPolicy,
                "createxmldsig_createxmldsig: To create XMLDSIG signatures an RA Signing certificate must be "
                "aquired\n");
  std::string certificate;
  if (int rc = getsigningcertificate(cert, certificate); rc != kOk) return fail(rc, kNoCert);

  std::string signedinfo;
  signedinfo.append("<SignedInfo xmlns=\"" ZMR_DSIG_NS "\">")
      .append("<CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"></CanonicalizationMethod>")
      .append("<SignatureMethod Algorithm=\"")
      .append(algorithms.signature)
      .append("\"></SignatureMethod>")
      .append("<Reference URI=\"#envelopingData\"><DigestMethod Algorithm=\"")
      .append(algorithms.digest)
      .append("\"></DigestMethod><DigestValue>")
      .append(digestvalue)
      .append("</DigestValue></Reference></SignedInfo>");
  std::string signaturevalue;
  // The SignedInfo signed here is appended unchanged to the output below; changing one without the
  // other makes the signature no longer match the document.
  if (int rc = signdatap1(s, signedinfo, signaturevalue, KeyRole::signing); rc != kOk)
    return fail(rc, "createxmldsig_createxmldsig: An error occured trying sign the xml order\n");

  std::string out;
  out.reserve(signedinfo.size() + signaturevalue.size() + certificate.size() + object.size() + 214);
  out.append("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Signature xmlns=\"" ZMR_DSIG_NS "\">")
      .append(signedinfo)
      .append("<SignatureValue>")
      .append(signaturevalue)
      .append("</SignatureValue><KeyInfo><X509Data><X509Certificate>")
      .append(certificate)
      .append("</X509Certificate></X509Data></KeyInfo>")
      .append(object)
      .append("</Signature>");
  // document is assigned only once it is complete, so on any earlier return it stays empty from
  // the clear in createxmldsig.
  document = std::move(out);
  return 0;
}

}  // namespace

int createxmldsig(const Session& s, std::string_view order, std::string& document, int& days) {
  document.clear();
  if (int rc = enterservice(s); rc != kOk) return rc;
  try {
    if (int rc = build(s, order, document); rc != kOk) return rc;
  } catch (const std::bad_alloc&) {
    document.clear();
    return fail(kOutOfMemory, "createxmldsig_createxmldsig: Error allocating memory.\n");
  } catch (const std::length_error&) {
    document.clear();
    return fail(kOutOfMemory, "createxmldsig_createxmldsig: Error allocating memory.\n");
  }
  X509* cert = nullptr;
  // The certificate is fetched again because build keeps its pointer local. When this step fails,
  // the signed document stays in place while the error is returned.
  int rc = getsigncert(s, &cert);
  if (rc == kOk) rc = getdaysuntilexpire(cert, days);
  if (rc != kOk)
    return fail(rc,
                "createxmldsig_createxmldsig: An error occured trying to get the days until the certificate "
                "expires\n");
  return 0;
}

}  // namespace zmr
