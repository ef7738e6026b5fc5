/*
 * Seals one complete SDO. Its data part is signed, the merchant's OCSP answer is stripped of line
 * breaks, and both feed a new CMS signature element with mime type "text/plain". Only once that
 * element is built does it replace any former seal and switch the SDO to the compliant flavour.
 * The sealed SDO is then validated, and a failing validation leaves the new seal in place.
 */
#include "services/entry.h"
#include "services/items/itemsops.h"
#include "signedobjects/seid/sdointernal.h"
#include "signedobjects/seid/sdooperations.h"

namespace zmr {

int sdoseal(const Session& s, seidsdocell* handle, std::string_view merchantocsp,
            std::optional<std::string_view> data) {
  if (int rc = enterservice(s); rc != kOk) return rc;
  if (int rc = seidsdonullandconstraintchecker(handle); rc != kOk)
    return fail(rc, "sdoseal_sdoseal: The SDO does not contain all mandatory parameters.\n");
  seidsdo& sdo = *handle->first;

  SealSignature signature;
  static constexpr SealLines lines = {
      "sdoseal_sdoseal: An error occured trying to create the sdo datapart signable representation.\n",
      "sdoseal_sdoseal: An error occured trying to sign the signable sdo datapart.\n",
      "sdoseal_sdoseal: An error occured trying to base64encode the sdo datapart.\n"};
  if (int rc = signdatapart(s, *sdo.datapart, lines, signature); rc != kOk) return rc;

  std::string ocsp;
  if (int rc = removecrlf(s, merchantocsp, ocsp); rc != kOk)
    return fail(rc, "sdoseal_sdoseal: An error occured trying to strip the ocsp for carriage returns and linefeeds.\n");
  // The new seal is made whole before the old one goes: a failure up to
  // here leaves the SDO as it was.
  auto seal = std::make_unique<seidsdoseal>();
  seal->sdosignature = std::make_unique<sdosignature>();
  if (int rc = createseidsdocmssignatureelement(signature.pkcs7, ocsp, signature.sha1, signature.sha256, "text/plain",
                                                seal->sdosignature->element);
      rc != kOk)
    return fail(rc, "sdoseal_sdoseal: An error occured trying to create the SDOSignature's CMSSignature.\n");
  sdo.flavour = kSdoCompliant;
  sdo.seal = std::move(seal);

  // Mode 1 with seal rule 0 and no count: the seal must be present and verify, and data or the
  // kept document must be there, matching each other when both are.
  if (int rc = seidsdovalidate(s, handle, 0, data, 0, 0, 1); rc != kOk)
    return fail(rc, "sdoseal_sdoseal: An error occured trying to validate the sdo.\n");
  return 0;
}

}  // namespace zmr
