/*
 * Builds seidsdo trees for tests from bundles of seven texts, prints them as indented text, writes
 * them to XML, and makes signed elements whose PKCS#7, digest and OCSP come from the test PKI.
 * sdoElement expands one bundle into a complete nested cmssignatureelement. sdoTree puts such
 * elements into a single SDO's datapart, with an optional seal; addPair appends metadata. sealSdo
 * and classicSdo sign real content through the PKI helpers. sealSdo signs the datapart in its
 * signable form, so it must run after every element is in place, since adding elements afterwards
 * leaves the seal over stale content.
 */
#include "support/sdotrees.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "support/verifiers.h"

namespace zmrtest {

using namespace zmr;

// The order is profile, identifier, mimetype, digestmethod, digestvalue, cmssignature, ocsp, the
// same order sdoElement reads.
SdoElementTexts shortTexts() { return {"P", "I", "M", "DM", "DV", "S", "O"}; }

SdoElementTexts realisticTexts(const std::string& pkcs7, const std::string& ocsp) {
  return {"SEID-SDO-Basic-V",
          "urn:oid:2.999.10.1.16.4.1",
          "text/plain",
          "SHA-256",
          "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",
          pkcs7,
          ocsp};
}

// Every intermediate node of the policy, format, hash and revocation chains is created, so each of
// the seven texts ends up at its leaf with nothing left null.
std::unique_ptr<cmssignatureelement> sdoElement(const SdoElementTexts& t) {
  auto e = std::make_unique<cmssignatureelement>();
  e->sdoprofile = t.profile;
  e->signaturepolicyidentifier = std::make_unique<signaturepolicyidentifier>();
  e->signaturepolicyidentifier->signaturepolicyid = std::make_unique<signaturepolicyid>();
  e->signaturepolicyidentifier->signaturepolicyid->sigpolicyid = std::make_unique<sigpolicyid>();
  e->signaturepolicyidentifier->signaturepolicyid->sigpolicyid->identifier = t.identifier;
  e->signersdocumentformat = std::make_unique<signersdocumentformat>();
  e->signersdocumentformat->mimetype = t.mimetype;
  e->hasheddata = std::make_unique<hasheddata>();
  e->hasheddata->digestmethod = t.digestmethod;
  e->hasheddata->digestvalue = t.digestvalue;
  e->cmssignature = t.cmssignature;
  e->usercertificateandrevocationdata = std::make_unique<usercertificateandrevocationdata>();
  auto& r = e->usercertificateandrevocationdata;
  r->revocationvalues = std::make_unique<revocationvalues>();
  r->revocationvalues->ocspvalues = std::make_unique<ocspvalues>();
  r->revocationvalues->ocspvalues->encapsulatedocspvalue = t.ocsp;
  return e;
}

// The tail pointer appends the elements in the given order. The cell holds exactly one SDO, and a
// seal is added only when one is given.
std::unique_ptr<seidsdocell> sdoTree(const std::vector<SdoElementTexts>& elements,
                                     const std::optional<SdoElementTexts>& seal, const sdotext& version) {
  auto cell = std::make_unique<seidsdocell>();
  cell->first = std::make_unique<zmr::seidsdo>();
  zmr::seidsdo& sdo = *cell->first;
  sdo.version = version;
  sdo.datapart = std::make_unique<seidsdodatapart>();
  std::unique_ptr<signatureelement>* tail = &sdo.datapart->first;
  for (const SdoElementTexts& t : elements) {
    *tail = std::make_unique<signatureelement>();
    (*tail)->element = sdoElement(t);
    tail = &(*tail)->next;
  }
  if (seal) {
    sdo.seal = std::make_unique<seidsdoseal>();
    sdo.seal->sdosignature = std::make_unique<sdosignature>();
    sdo.seal->sdosignature->element = sdoElement(*seal);
  }
  return cell;
}

// Needs tree.first set. Metadata is created on the first call, and each pair goes at the end, so
// pairs keep the order of the calls.
void addPair(seidsdocell& tree, const sdotext& name, const sdotext& value, const sdotext& description) {
  zmr::seidsdo& sdo = *tree.first;
  if (!sdo.metadata) sdo.metadata = std::make_unique<metadata>();
  std::unique_ptr<valuepair>* tail = &sdo.metadata->first;
  while (*tail) tail = &(*tail)->next;
  *tail = std::make_unique<valuepair>();
  (*tail)->name = name;
  (*tail)->value = value;
  (*tail)->description = description;
}

namespace {

struct Dumper {
  bool emptyAsAbsent;
  std::string out;

  // readsBackEmpty keeps a set empty text printed as "" even under emptyAsAbsent; the metadata
  // pair fields use it.
  void text(const char* label, const sdotext& t, bool readsBackEmpty = false) {
    out += label;
    out += (!t || (emptyAsAbsent && !readsBackEmpty && t->empty())) ? std::string(" (absent)") : " \"" + *t + "\"";
    out += '\n';
  }
  void missing(const char* label) { out += std::string(label) + " -\n"; }

  // identifierof, mimetypeof and ocspvalueof give null when a link of their chain is missing, and
  // that is printed as a "-" line instead of a value.
  void element(const cmssignatureelement* e) {
    if (e == nullptr) return missing("  element");
    text("  profile", e->sdoprofile);
    if (const sdotext* t = identifierof(*e))
      text("  identifier", *t);
    else
      missing("  policy chain");
    if (const sdotext* t = mimetypeof(*e))
      text("  mimetype", *t);
    else
      missing("  format");
    if (e->hasheddata) {
      text("  digestmethod", e->hasheddata->digestmethod);
      text("  digestvalue", e->hasheddata->digestvalue);
    } else {
      missing("  hasheddata");
    }
    text("  cmssignature", e->cmssignature);
    if (const sdotext* t = ocspvalueof(*e))
      text("  ocsp", *t);
    else
      missing("  revocation chain");
  }

  void sdo(const zmr::seidsdo& s) {
    out += "SDO flavour " + std::to_string(s.flavour) + "\n";
    text(" version", s.version);
    if (!s.datapart) missing(" datapart");
    // A missing datapart is reported once above, and the loop then runs zero times.
    for (const signatureelement* n = s.datapart ? s.datapart->first.get() : nullptr; n; n = n->next.get()) {
      out += " element\n";
      element(n->element.get());
    }
    if (s.seal) {
      out += " seal\n";
      element(s.seal->sdosignature ? s.seal->sdosignature->element.get() : nullptr);
    }
    if (s.metadata) {
      out += " metadata\n";
      for (const valuepair* p = s.metadata->first.get(); p; p = p->next.get()) {
        text("  name", p->name, true);
        text("  value", p->value, true);
        text("  description", p->description, true);
      }
    }
    if (s.signedobject) text(" signedobject", s.signedobject->signersdocument);
  }
};

}  // namespace

// Prints every SDO in the cell, following next from first.
std::string dumpTree(const seidsdocell& tree, bool emptyAsAbsent) {
  Dumper d{emptyAsAbsent, {}};
  for (const zmr::seidsdo* s = tree.first.get(); s; s = s->next.get()) d.sdo(*s);
  return d.out;
}

std::string writeXml(const seidsdocell& tree, int flavour) {
  std::string xml;
  int rc = zmrseidsdo2xml(tree, xml, flavour);
  if (rc != 0) throw std::runtime_error("zmrseidsdo2xml failed with " + std::to_string(rc));
  return xml;
}

// Takes the first signer's digest, or SHA-256 when there is no signer or no digest. Only SHA-1
// keeps its own name and digest; any other digest is named and computed as SHA-256. The digest
// covers spec.content, the signed document itself.
SdoElementTexts signedElementTexts(const Pkcs7Spec& spec, const std::string& ocspBase64, const std::string& mimetype) {
  const EVP_MD* md = spec.signers.empty() || spec.signers[0].digest == nullptr ? EVP_sha256() : spec.signers[0].digest;
  bool sha1 = EVP_MD_get_type(md) == NID_sha1;
  const EVP_MD* named = sha1 ? EVP_sha1() : EVP_sha256();
  return {"SEID-SDO-Basic-V",
          "urn:oid:2.999.10.1.16.4.1",
          mimetype,
          sha1 ? "SHA-1" : "SHA-256",
          toBase64(digestOf(named, spec.content)),
          makePkcs7Base64(spec),
          ocspBase64};
}

// Base64 of a basic OCSP response from the PKI's responder about cert, issued under the PKI's
// issuing CA.
std::string goodOcsp(const TestPki& pki, const X509* cert) {
  return toBase64(makeOcspBasicDer(ocspFor(pki.responder, cert, pki.ca.get())));
}

void sealSdo(seidsdocell& tree, const TestCert& sealer, const std::string& ocspBase64) {
  zmr::seidsdo& sdo = *tree.first;
  std::string signable;
  // The signable form is taken with the SDO's own flavour, so the seal covers what the verifier
  // rebuilds for that flavour. A nonzero result throws before any seal is touched.
  int rc = seidsdodataparttosignable(*sdo.datapart, signable, sdo.flavour);
  if (rc != 0) throw std::runtime_error("seidsdodataparttosignable failed with " + std::to_string(rc));
  // This replaces any seal already present.
  sdo.seal = std::make_unique<seidsdoseal>();
  sdo.seal->sdosignature = std::make_unique<sdosignature>();
  sdo.seal->sdosignature->element = sdoElement(signedElementTexts(pkcs7For(sealer, signable), ocspBase64));
}

void keepDocument(seidsdocell& tree, const std::string& documentBase64) {
  tree.first->signedobject = std::make_unique<signedobject>();
  tree.first->signedobject->signersdocument = documentBase64;
}

std::unique_ptr<seidsdocell> classicSdo(const TestPki& pki, const std::string& document, bool keep) {
  // The end user signs first and the merchant's signing certificate second, both over the same
  // document, each with a good OCSP response for its own certificate.
  auto tree =
      sdoTree({signedElementTexts(pkcs7For(pki.endUser, document), goodOcsp(pki, pki.endUser.get())),
               signedElementTexts(pkcs7For(pki.merchantSign, document), goodOcsp(pki, pki.merchantSign.get()))});
  addPair(*tree, "MerchantDesc", "The contract", std::nullopt);
  // The seal is made after the metadata pair is added and after both elements are in place, by the
  // merchant's signing certificate.
  sealSdo(*tree, pki.merchantSign, goodOcsp(pki, pki.merchantSign.get()));
  // With keep, the signed document itself is stored in base64 as the signed object.
  if (keep) keepDocument(*tree, toBase64(document));
  return tree;
}

}  // namespace zmrtest
