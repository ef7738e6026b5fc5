/*
 * Assembles an SDO element: version "1.0", the data part, an optional seal, and metadata holding
 * the description under the name "MerchantDesc". The seal is made only when both its PKCS#7 and
 * its SHA-1 digest are given. It uses the OCSP answer of the data part's second element and the
 * fixed mime type "text/plain".
 */
#include "misc/status.h"
#include "signedobjects/seid/seidsdo.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

// The OCSP answer of the second data-part element: in a classic SDO the
// merchant's, which the seal's element carries too. Empty when there is
// none, which the element builder refuses.
std::string_view merchantocsp(const seidsdodatapart* datapart) {
  // Any missing link gives an empty text; a data part with a single element is one such case.
  if (datapart == nullptr || !datapart->first || !datapart->first->next || !datapart->first->next->element) return {};
  const sdotext* ocsp = ocspvalueof(*datapart->first->next->element);
  // An OCSP field that is present but unset also gives an empty text.
  return ocsp != nullptr && *ocsp ? std::string_view(**ocsp) : std::string_view();
}

}  // namespace

int createseidsdoelement(std::optional<std::string_view> sealpkcs7, std::optional<std::string_view> sealsha1digest,
                         std::string_view sealsha256digest, std::string_view description,
                         std::unique_ptr<seidsdodatapart> datapart, std::unique_ptr<seidsdo>& out) {
  auto sdo = std::make_unique<seidsdo>();
  sdo->version = "1.0";
  sdo->datapart = std::move(datapart);
  if (sealpkcs7 && sealsha1digest) {
    auto seal = std::make_unique<seidsdoseal>();
    seal->sdosignature = std::make_unique<sdosignature>();
    int rc = createseidsdocmssignatureelement(*sealpkcs7, merchantocsp(sdo->datapart.get()), sealsha1digest,
                                              sealsha256digest, "text/plain", seal->sdosignature->element);
    // The builder's own refusal line comes first and this one after it. out is not assigned.
    if (rc != kOk) {
      setlasterror(
          "seidsdotools_createseidsdotools: An error occured trying to create the SDOSignature's CMSSignature.\n");
      return rc;
    }
    sdo->seal = std::move(seal);
  }
  sdo->metadata = std::make_unique<metadata>();
  sdo->metadata->first = std::make_unique<valuepair>();
  sdo->metadata->first->name = "MerchantDesc";
  sdo->metadata->first->value = std::string(description);
  out = std::move(sdo);
  return 0;
}

}  // namespace zmr
