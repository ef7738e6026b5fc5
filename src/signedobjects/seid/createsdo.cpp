/*
 * Builds a new SDO from signatures in one of two forms. Without a list, classicnodes makes the end
 * user's element and then the merchant's, signdatapart seals the data part with the merchant's
 * key, and the finished cell is validated. With a list, dynamicnodes makes one element per entry,
 * and nothing is sealed or validated. The document is hashed once, and that SHA-1 and SHA-256 pair
 * goes into every element. Each element is built from texts stripped of line breaks. Every failure
 * appends its own line through fail and returns with out left empty.
 */
#include "misc/status.h"
#include "services/entry.h"
#include "services/items/itemsops.h"
#include "services/signing/signingops.h"
#include "signedobjects/seid/sdointernal.h"
#include "signedobjects/seid/sdooperations.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

// One data-part node from a signature and its OCSP answer, both stripped of
// line breaks first (the user's answer before its signature, as the
// classic form strips them).
struct NodeLines {
  // The line appended when removing line breaks from either text fails.
  const char* strip;
  // The line appended when building the element from the stripped texts fails.
  const char* build;
};

// ocspfirst only decides which text is stripped first, and so which failure is met first when both
// are bad; both appends use the same strip line. out is set only when the element builds.
int buildnode(const Session& s, std::string_view pkcs7, std::string_view ocsp, const std::string& sha1,
              const std::string& sha256, std::string_view mimetype, bool ocspfirst, const NodeLines& lines,
              std::unique_ptr<signatureelement>& out) {
  std::string strippedpkcs7, strippedocsp;
  if (ocspfirst) {
    if (int rc = removecrlf(s, ocsp, strippedocsp); rc != kOk) return fail(rc, lines.strip);
    if (int rc = removecrlf(s, pkcs7, strippedpkcs7); rc != kOk) return fail(rc, lines.strip);
  } else {
    if (int rc = removecrlf(s, pkcs7, strippedpkcs7); rc != kOk) return fail(rc, lines.strip);
    if (int rc = removecrlf(s, ocsp, strippedocsp); rc != kOk) return fail(rc, lines.strip);
  }
  if (int rc = createseidsdosignatureelement(strippedpkcs7, strippedocsp, sha1, sha256, mimetype, out); rc != kOk)
    return fail(rc, lines.build);
  return 0;
}

constexpr const char* kServerNodeLine =
    "createsdo_createsdo: An error occured trying to create the servers sdo signature element.\n";

// The classic form's two nodes, the end user's first.
int classicnodes(const Session& s, const ClassicSdoSignatures& in, const std::string& sha1, const std::string& sha256,
                 std::string_view mimetype, std::unique_ptr<signatureelement>& out) {
  std::unique_ptr<signatureelement> user, merchant;
  static constexpr NodeLines userlines = {
      "createsdo_createsdo: An error occured trying to strip the clients pkcs7 for carriage returns and linefeeds.\n",
      "createsdo_createsdo: An error occured trying to create the clients sdo signature element.\n"};
  // The user's OCSP answer is stripped before its signature, as NodeLines describes.
  if (int rc = buildnode(s, in.userpkcs7, in.userocsp, sha1, sha256, mimetype, true, userlines, user); rc != kOk)
    return rc;
  // The merchant's texts have a line each for their stripping.
  std::string ocsp, pkcs7;
  if (int rc = removecrlf(s, in.merchantocsp, ocsp); rc != kOk)
    return fail(rc,
                "createsdo_createsdo: An error occured trying to strip the server ocsp response for carriage returns "
                "and linefeeds.\n");
  if (int rc = removecrlf(s, in.merchantpkcs7, pkcs7); rc != kOk)
    return fail(rc,
                "createsdo_createsdo: An error occured trying to strip the servers pkcs7 for carriage returns and "
                "linefeeds.\n");
  if (int rc = createseidsdosignatureelement(pkcs7, ocsp, sha1, sha256, mimetype, merchant); rc != kOk)
    return fail(rc, kServerNodeLine);
  // The merchant's element is chained after the user's, so the data part lists the user first.
  user->next = std::move(merchant);
  out = std::move(user);
  return 0;
}

int dynamicnodes(const Session& s, const ::signatures* list, const std::string& sha1, const std::string& sha256,
                 std::string_view mimetype, std::unique_ptr<signatureelement>& out) {
  // Every entry's build failure reuses the server node line.
  static constexpr NodeLines lines = {
      "createsdo_createsdo: An error occured trying to strip the  pkcs7 for carriage returns and linefeeds.\n",
      kServerNodeLine};
  std::unique_ptr<signatureelement> first;
  signatureelement* last = nullptr;
  // createsdo only calls this with a non-null list, so there is at least one entry and the chain
  // is never empty.
  for (const ::signatures* entry = list; entry != nullptr; entry = entry->next) {
    std::unique_ptr<signatureelement> node;
    // A null PKCS#7 or OCSP text in an entry is passed on as an empty text.
    if (int rc = buildnode(s, entry->pkcs7 ? entry->pkcs7 : "", entry->ocsp ? entry->ocsp : "", sha1, sha256, mimetype,
                           false, lines, node);
        rc != kOk)
      return rc;
    // The raw pointer is taken before the move empties node. On the first pass the ternary assigns
    // the head, and after that the previous tail's next.
    signatureelement* added = node.get();
    (last ? last->next : first) = std::move(node);
    last = added;
  }
  out = std::move(first);
  return 0;
}

}  // namespace

// Hashes exactly the signable text it signed, so the seal's digests and its signature cover the
// same bytes. A hashing failure appends the encode line.
int signdatapart(const Session& s, const seidsdodatapart& datapart, const SealLines& lines, SealSignature& out) {
  std::string signable;
  // The signable text is the data part in its compliant form.
  if (int rc = seidsdodataparttosignable(datapart, signable, kSdoCompliant); rc != kOk) return fail(rc, lines.signable);
  // The library's own seal always carries signingTime, whatever profile the
  // thread's cmsFormat item asks of the merchant's other signatures.
  if (int rc = signdata(s, signable, out.pkcs7, KeyRole::signing, ChannelNonce::without, CmsProfile::standard);
      rc != kOk)
    return fail(rc, lines.sign);
  if (int rc = hashbytespair(s, out.sha1, out.sha256, reinterpret_cast<const unsigned char*>(signable.data()),
                             signable.size(), nullptr);
      rc != kOk)
    return fail(rc, lines.encode);
  return 0;
}

// The check runs on the converted UTF-8, because that text is what later goes into the SDO's
// description.
int convertDataDescription(const Session& s, std::string_view description, std::string& out) {
  if (int rc = latin1toutf8(s, description, out); rc != kOk)
    return fail(rc, "createsdo_createsdo: Error converting data description to UTF8.\n");
  // Latin-1 converts to UTF-8 whatever it holds, control characters too.
  return checkxmltext(out, "createsdo_createsdo", "description");
}

int createsdo(const Session& s, std::unique_ptr<seidsdocell>& out, std::string_view data, std::string_view mimetype,
              std::string_view description, const ClassicSdoSignatures& classic, const ::signatures* list) {
  // out is reset first, so every failure below leaves it empty.
  out.reset();
  if (int rc = enterservice(s); rc != kOk) return rc;
  // A non-null list selects the dynamic form for the nodes, the seal and the validation alike.
  const bool dynamic = list != nullptr;

  std::string converted;
  if (int rc = convertDataDescription(s, description, converted); rc != kOk) return rc;
  // The mime type is kept as given, in every element.
  if (int rc = checkxmltext(mimetype, "createsdo_createsdo", "mime type"); rc != kOk) return rc;

  std::string sha1, sha256;
  static constexpr const char* kHashLine = "createsdo_createsdo: An error occured trying to hash the input data.\n";
  // One SHA-1 and SHA-256 pair of the document serves every element.
  if (int rc = hashdatapair(s, sha1, sha256, data, nullptr); rc != kOk) return fail(rc, kHashLine);

  std::unique_ptr<signatureelement> nodes;
  if (int rc = dynamic ? dynamicnodes(s, list, sha1, sha256, mimetype, nodes)
                       : classicnodes(s, classic, sha1, sha256, mimetype, nodes);
      rc != kOk)
    return rc;

  std::unique_ptr<seidsdodatapart> datapart;
  if (int rc = createseidsdodatapart(std::move(nodes), datapart); rc != kOk)
    return fail(rc, "createsdo_createsdo: An error occured trying to create the sdo datapart structure.\n");

  SealSignature seal;
  if (!dynamic) {
    static constexpr SealLines lines = {
        "createsdo_createsdo: An error occured trying to create the sdo datapart signable representation.\n",
        "createsdo_createsdo: An error occured trying to sign the signable sdo datapart.\n",
        "createsdo_createsdo: An error occured trying to base64encode the sdo datapart.\n"};
    if (int rc = signdatapart(s, *datapart, lines, seal); rc != kOk) return rc;
  }

  std::unique_ptr<seidsdo> sdo;
  // In the dynamic form both stay nullopt, so createseidsdoelement adds no seal, and the empty
  // seal.sha256 goes unused.
  std::optional<std::string_view> sealpkcs7, sealsha1;
  if (!dynamic) {
    sealpkcs7 = seal.pkcs7;
    sealsha1 = seal.sha1;
  }
  if (int rc = createseidsdoelement(sealpkcs7, sealsha1, seal.sha256, converted, std::move(datapart), sdo); rc != kOk)
    return fail(rc, "createsdo_createsdo: An error occured trying to create the sdo element structure.\n");

  std::unique_ptr<seidsdocell> cell;
  try {
    cell = std::make_unique<seidsdocell>();
  } catch (const std::bad_alloc&) {
    // A failed allocation here reports kOutOfMemory with a line, like every other step.
    return fail(kOutOfMemory, "createsdo_createsdo: Error allocating memory.\n");
  }
  sdo->flavour = kSdoCompliant;
  cell->first = std::move(sdo);

  if (!dynamic) {
    // The classic SDO is validated in mode 0. On failure the cell is released to seidsdofree, so
    // out stays empty, and a failed free returns its own code in place of the validation's.
    if (int rc = seidsdovalidate(s, cell.get(), 0, std::nullopt, 0, 0, 0); rc != kOk) {
      // Freeing takes the recent error, as every operation does: what is
      // left is this operation's own line.
      if (int freed = seidsdofree(s, cell.release()); freed != 0)
        return fail(freed,
                    "createsdo_createsdo: An error occured trying to call seidsdofree after failing of sdo "
                    "validation.\n");
      return fail(rc, "createsdo_createsdo: An error occured trying to validate the newly constructed sdo.\n");
    }
  }
  out = std::move(cell);
  return 0;
}

}  // namespace zmr
