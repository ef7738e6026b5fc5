/*
 * Builds the encrypted coidata parameter. Each session document's signed data is hashed with
 * SHA-256. The hashes and the merchant PKCS#7 texts are joined with commas in document order and
 * signed with the signing key, and the signature is added as a third row. The url-encoded result
 * is encrypted to the environment's COI key and wrapped by formenvelope.
 */
#include "misc/centralservers.h"
#include "misc/status.h"
#include "services/inittransaction/inittransactionops.h"
#include "services/items/itemsops.h"
#include "services/signing/signingops.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

constexpr Where kAt{"inittransaction::createcoidata: "};

}  // namespace

int createcoidata(const Session& s, std::string& coidata) {
  coidata.clear();
  document* head = nullptr;
  if (int rc = getdocuments(s, &head); rc != kOk) return fail(rc, kAt, "Error fetching documents from session data.\n");
  std::string hashes, signatures;
  // Walks the document list through next; an empty list gives two empty rows.
  for (const document* d = head; d != nullptr; d = d->next.get()) {
    std::string hash;
    // A document without signed data is hashed as the empty string.
    if (int rc = hashdata(s, hash, "sha256", d->signeddata.value_or("")); rc != kOk)
      return fail(rc, kAt, "Error creating sha256 hash for coidata.\n");
    // A comma precedes every document but the first. A missing PKCS#7 leaves an empty slot, such
    // as "p1,,p3", so positions still line up with the hashes.
    if (d != head) {
      hashes.push_back(',');
      signatures.push_back(',');
    }
    hashes.append(hash);
    signatures.append(d->merchantpkcs7.value_or(""));
  }

  stringmap map = createstringmapwithvalues("toBeSignedHashes", hashes);
  // addelement failures here and for the signature return their code without a line.
  if (int rc = addelement(map, "pkcs7s", signatures); rc != kOk) return rc;
  std::string signedtext;
  // The signed text is the two-row map as text with an empty separator, taken before the signature
  // row is added.
  if (int rc = tostring(&map, "", signedtext); rc != kOk) return fail(rc, kAt, "Error creating data to be signed.\n");
  std::string signature;
  if (int rc = signdatap1(s, signedtext, signature, KeyRole::signing); rc != kOk)
    return fail(rc, kAt, "Error creating signature.\n");
  if (int rc = addelement(map, "coiDataSignature", signature); rc != kOk) return rc;
  std::string plain;
  if (int rc = tourlencodedstring(&map, plain); rc != kOk) return fail(rc, kAt, "Error creating coidata response.\n");

  int environment = 0;
  if (int rc = getenvironment(s, &environment); rc != kOk)
    return fail(rc, kAt, "Error retrieving current environment.\n");
  // Uses the COI key of the environment, not the one initsession uses; a missing key fails with
  // kInitSessionEnvironment.
  const char* modulus = coimodulus(environment);
  if (modulus == nullptr) return fail(kInitSessionEnvironment, kAt, "Error setting the correct public key.\n");
  EncryptedRequest encrypted;
  if (int rc = encrypttransactiondata(s, plain, modulus, encrypted); rc != kOk)
    return fail(rc, kAt, "Error encrypting coidata.\n");
  if (int rc = formenvelope(encrypted, coidata); rc != kOk)
    return fail(rc, kAt, "Error assembling coidata parameter.\n");
  return kOk;
}

}  // namespace zmr
