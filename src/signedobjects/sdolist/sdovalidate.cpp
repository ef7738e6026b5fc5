// Validation of an SDO list: its mandatory items, policy, stored document,
// SDO signature, each signature element with its OCSP answer, the time
// between the two answers and the scheme's constraints, in that order.
// The first failure ends it.
#include <openssl/ocsp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "misc/ossl.h"
#include "misc/status.h"
#include "services/entry.h"
#include "services/items/itemsops.h"
#include "services/verifying/verifyingops.h"
#include "signedobjects/sdolist/sdolistinternal.h"
#include "tools/certificates/certtime.h"
#include "tools/pkcs7/issigningtimeincertvalidity.h"
#include "tools/pkcs7/pkcs7signatureverify.h"

namespace zmr {
namespace {

// The single required key usage, passed with a count of 1 to each verifydata call below.
constexpr int kUsages[] = {2};  // nonRepudiation

// An absent field and one present but holding zero bytes both count as no bytes. Callers that must
// tell the two apart, such as validateocsp, test the optional themselves.
bool hasbytes(const sdobytes& bytes) { return bytes && !bytes->empty(); }

// Checks only that items are present, in a fixed order, and returns the code of the first missing
// one. Only the empty-list and many-SDO cases record a line here; validate adds its own line to
// every failure.
int verifymandatory(const sdolist* list) {
  if (list == nullptr || !list->first)
    return fail(kSdoListEmpty, "sdovalidate_verifymandatory: The sdo contains no sdolist.\n");
  const sdoelement& sdo = *list->first;
  // A list of more than one SDO is refused outright, so the later checks only ever look at the
  // first SDO.
  if (sdo.nextsdoelement)
    return fail(kSdoListMany,
                "sdovalidate_verifymandatory: The sdolist contains more than one entry, the nextsdoelement is set.\n");
  if (!sdo.szzmr_sdoversion) return kSdoListNoVersion;
  if (!sdo.sdodatapart) return kSdoListNoDataPart;
  if (!sdo.szsdosignature) return kSdoListNoSignature;
  const sdodatapart& datapart = *sdo.sdodatapart;
  if (!datapart.szpolicy) return kSdoListNoPolicy;
  if (!datapart.siglist) return kSdoListNoSigList;
  if (!datapart.szdatatype) return kSdoListNoDataType;
  if (!datapart.szhasheddata) return kSdoListNoHash;
  return 0;
}

int comparehashagainstdata(const Session& s, const sdoelement& sdo) {
  // Runs only when datacheck is non-zero. A stored document that is absent or holds zero bytes
  // cannot be hashed and is refused.
  if (!hasbytes(sdo.storeddata))
    return fail(kSdoListNoData,
                "sdovalidate_comparehashagainstdata: The sdo does not contain the data, therefore it is impossible "
                "to verify the data itself.\n");
  std::string document, digest;
  // hashdata is given the document as base64 text. Its SHA-1 digest comes back as base64 and is
  // decoded to raw bytes, so it can be compared with the decoded digest kept in the data part.
  if (int rc = encodebase64(sdo.storeddata->data(), sdo.storeddata->size(), document); rc != kOk) return rc;
  if (int rc = hashdata(s, digest, "sha1", document); rc != kOk) return rc;
  std::vector<unsigned char> bytes;
  if (int rc = decodebase64(digest, bytes); rc != kOk) return rc;
  // Present because verifymandatory ran first. A SHA-1 digest is 20 bytes, and a stored digest of
  // any other length is refused at the size test, so std::equal never reads past the end of
  // stored.
  const std::vector<unsigned char>& stored = *sdo.sdodatapart->szhasheddata;
  if (bytes.size() != stored.size())
    return fail(kSdoListHashLength,
                "sdovalidate_comparehashagainstdata: The length of the message digest of the sdo's data does not "
                "equal ihasheddata .\n");
  if (!std::equal(bytes.begin(), bytes.end(), stored.begin()))
    return fail(kSdoListHashLength,
                "sdovalidate_comparehashagainstdata: The message digest of the sdo's data does not equal "
                "szhasheddata.\n");
  return 0;
}

int verifysignature(const Session& s, const sdoelement& sdo) {
  std::string signable;
  // The data part is written again from the records. The SDO signature is therefore checked
  // against the text zmrsdo2xml would produce, not against the bytes the list was read from.
  if (int rc = sdodataparttosignable(*sdo.sdodatapart, signable); rc != kOk)
    return fail(rc,
                "sdovalidate_verifysignature: An error occured trying to create a signable representation of the "
                "sdo datapart.\n");
  const std::string& signature = *sdo.szsdosignature;
  Pkcs7Ptr p7;
  // The SDO signature covers the signable text itself. p7 receives the decoded signature for the
  // signing-time check that follows.
  if (int rc = verifydata(s, signature, reinterpret_cast<const unsigned char*>(signable.data()), signable.size(),
                          DataIs::content, kUsages, 1, ChainCheck::noDates, &p7);
      rc != kOk)
    return fail(rc,
                "sdovalidate_verifysignature: An error occured trying to verify the signature of the sdo's "
                "datapart.\n");
  // The signing time recorded in the signature must fall between the signer certificate's
  // notbefore and notafter.
  if (int rc = issigningtimeincertvalidity(signature, p7); rc != kOk)
    return fail(rc,
                "sdovalidate_verifysignature: An error occured trying to verify that the signingtime is between "
                "certificate notbefore and notafter.\n");
  return 0;
}

// A field of the date-time read as the C library reads a number; one that
// reads as 0 must at least begin with the digit.
bool datetimefield(std::string_view text, size_t at, size_t length, long low, long high) {
  // Five zeroed bytes hold a field of up to four characters and keep a terminator after it, so
  // strtol stops inside the buffer.
  char field[5] = {};
  // The caller has already checked that the text is 19 characters, so at plus length stays inside
  // it.
  std::memcpy(field, text.data() + at, length);
  // strtol reads the leading digits and stops at the first other character, so "07" gives 7 and
  // "ab" gives 0.
  long value = std::strtol(field, nullptr, 10);
  // A zero is accepted only when the field starts with '0', so "ab" is refused while "00" reads as
  // zero.
  if (value == 0 && field[0] != '0') return false;
  return value >= low && value <= high;
}

// Accepts only the fixed layout YYYY-MM-DDTHH:MM:SS. Each failed test records its own line through
// refuse, except the day test.
bool verifydatetimeformat(std::string_view t) {
  constexpr std::string_view p = "sdovalidate_verifydatetimeformat: ";
  auto refuse = [&](std::string_view text) {
    setlasterror(std::string(p).append(text));
    return false;
  };
  // The length is tested first, so every field read below lies inside the text.
  if (t.size() != 19) return refuse("The datetime string is not of size 19.\n");
  // The separators sit at 4, 7, 10, 13 and 16, which leaves the fields at 0-3, 5-6, 8-9, 11-12,
  // 14-15 and 17-18.
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return refuse("One or several of the separators in the datetime string is invalid.\n");
  if (!datetimefield(t, 0, 4, 2000, 2100))
    return refuse("The year in the datetime string is less than 2000 or above 2100.\n");
  if (!datetimefield(t, 5, 2, 1, 12)) return refuse("The month in the datetime string is less than 1 or above 12.\n");
  // The day is checked only against 1-31, whatever the month. A bad day returns without a line of
  // its own; the caller's fail adds one.
  if (!datetimefield(t, 8, 2, 1, 31)) return false;
  if (!datetimefield(t, 11, 2, 0, 23)) return refuse("The time in the datetime string is less than 0 or above 23.\n");
  if (!datetimefield(t, 14, 2, 0, 59)) return refuse("The minute in the datetime string is less than 0 or above 59.\n");
  if (!datetimefield(t, 17, 2, 0, 59)) return refuse("The second in the datetime string is less than 0 or above 59.\n");
  return true;
}

// Absent and empty answers get different codes. A present answer goes to validateocspvalue
// together with the signature text and the already decoded signature.
int validateocsp(const Session& s, const sigelement& element, std::string_view signature, PKCS7* parsed) {
  if (!element.szocspresponse)
    return fail(kSdoNoOcsp,
                "sdovalidate_validateocsp: The signature element in the sdo does not contain an ocsp response.\n");
  if (element.szocspresponse->empty())
    return fail(kSdoOcspEmpty,
                "sdovalidate_validateocsp: The signature element in the sdo does not contain an ocsp response "
                "length.\n");
  return validateocspvalue(s, element.szocspresponse->data(), element.szocspresponse->size(), signature,
                           "sdovalidate_validateocsp: ", parsed);
}

// Only the presence of a date-time decides the signer. An element with one is checked as the
// merchant's, one without as the end user's.
int verifysignatureelement(const Session& s, const sdodatapart& datapart, const sigelement& element) {
  const std::vector<unsigned char>& digest = *datapart.szhasheddata;
  // An absent signature is handed on as an empty text; no separate check for its absence is made
  // here.
  const std::string signature = element.signature.value_or("");
  // The signature is decoded once, by verifydata, for the checks after it.
  Pkcs7Ptr p7;
  if (element.szdatetime) {
    // The merchant signs the digest followed by the date-time.
    const std::string& datetime = *element.szdatetime;
    // The date-time format is checked before any signature work, so a malformed one is refused
    // however the signature would verify.
    if (!verifydatetimeformat(datetime))
      return fail(kSdoListSigFormat,
                  "sdovalidate_verifysignatureelement: An error occured trying to verify the format of the "
                  "signatureelements szdatetime (merchant signature).\n");
    // The signed message is the raw digest bytes followed directly by the 19 date-time characters,
    // with no separator. A 20-byte SHA-1 digest therefore gives 39 bytes.
    std::vector<unsigned char> covered(digest);
    covered.insert(covered.end(), datetime.begin(), datetime.end());
    if (int rc = verifydata(s, signature, covered.data(), covered.size(), DataIs::content, kUsages, 1,
                            ChainCheck::noDates, &p7);
        rc != kOk)
      return fail(rc,
                  "sdovalidate_verifysignatureelement: An error occured trying to verify the merchant's signature in "
                  "the signature element.\n");
  } else {
    // The end user's signature is checked with the stored digest taken as the message digest
    // itself, not hashed again.
    if (int rc = verifydata(s, signature, digest.data(), digest.size(), DataIs::digest, kUsages, 1, ChainCheck::noDates,
                            &p7);
        rc != kOk)
      return fail(rc,
                  "sdovalidate_verifysignatureelement: An error occured trying to verify the end users signature in "
                  "the signature element.\n");
  }
  // Unlike the other failures in this function, a bad signing time is returned without a line from
  // here.
  if (int rc = issigningtimeincertvalidity(signature, p7); rc != kOk) return rc;
  // p7 stays owned here and lives until this function returns, so the raw pointer handed on stays
  // valid for the whole OCSP check.
  if (int rc = validateocsp(s, element, signature, p7.get()); rc != kOk)
    return fail(rc,
                "sdovalidate_verifysignatureelement: An error occured trying to validate the ocsp response in the "
                "signature element.\n");
  return 0;
}

// The producedAt of an element's answer: 0, 20018 or 20020.
int producedat(const sigelement& element, int64_t& seconds) {
  OcspBasicRespPtr basic;
  if (element.szocspresponse) {
    const unsigned char* p = element.szocspresponse->data();
    const long length = static_cast<long>(element.szocspresponse->size());
    basic.reset(d2i_OCSP_BASICRESP(nullptr, &p, length));
    // An answer with bytes left over after its DER structure is treated as unparsable, just as an
    // absent answer is.
    if (basic && p != element.szocspresponse->data() + length) basic.reset();
  }
  if (!basic)
    return fail(kSdoOcspParse,
                "sdovalidate_verifyocsptimegap: Could not parse the signatureelements der encoded ocsp basicresponse "
                "into an ocsp basicresponse structure.\n");
  // The producedAt time is turned into seconds so that the two answers' times can be subtracted.
  const ASN1_GENERALIZEDTIME* produced = OCSP_resp_get0_produced_at(basic.get());
  if (produced == nullptr || !asn1timetotime(produced, seconds))
    return fail(kSdoOcspNoProduced,
                "sdovalidate_verifyocsptimegap: The ocsp basicresponse does not contain a produced at date.\n");
  return 0;
}

// Only the first two elements are compared, in list order; any further element is left to
// verifyzelmorconstraints.
int verifyocsptimegap(const sdodatapart& datapart) {
  const sigelement* first = datapart.siglist.get();
  const sigelement* second = first != nullptr ? first->next.get() : nullptr;
  // A list with fewer than two elements reports kSdoOcspParse.
  if (second == nullptr) return fail(kSdoOcspParse, "sdovalidate_verifyocsptimegap: sigelement is NULL.\n");
  int64_t firsttime = 0, secondtime = 0;
  if (int rc = producedat(*first, firsttime); rc != kOk) return rc;
  if (int rc = producedat(*second, secondtime); rc != kOk) return rc;
  // Only one direction is tested. If the first answer was produced at 10:00:00 and the second at
  // 08:59:00, the gap is 3660 seconds and is refused. A first answer produced any time before the
  // second gives a negative gap and passes.
  if (firsttime - secondtime > kMaxOcspTimeGapSeconds)
    return fail(kSdoListOcspGap,
                "sdovalidate_verifyocsptimegap: The timegap between the produced at dates in the signature elements "
                "ocsp basic responses is too large.\n");
  return 0;
}

int verifyzelmorconstraints(const sdodatapart& datapart) {
  int count = 0;
  // Each element must carry OCSP bytes, and the walk stops at the first one without them, so that
  // code comes before the count check. Exactly two elements are then required.
  for (const sigelement* e = datapart.siglist.get(); e != nullptr; e = e->next.get(), ++count) {
    if (!hasbytes(e->szocspresponse))
      return fail(kSdoNoOcsp, "sdovalidate_verifyzelmorconstraints: No szocspresponse in signatureelement.\n");
  }
  if (count != 2)
    return fail(kSdoListSigCount,
                "sdovalidate_verifyzelmorconstraints: The number of signatureelements is different thant two. "
                "Currently two signatures are supported.\n");
  return 0;
}

// Each check runs only after the ones before it have passed, and the first failure is returned
// with this function's line added.
int validate(const Session& s, const sdolist* list, int datacheck) {
  if (int rc = verifymandatory(list); rc != kOk)
    return fail(rc, "sdovalidate_sdovalidate: The mandatory items in the sdo did not verify.\n");
  // The list, its first SDO and the data part are known to be present here because verifymandatory
  // returned 0.
  const sdoelement& sdo = *list->first;
  const sdodatapart& datapart = *sdo.sdodatapart;
  // The policy must equal kSdoListPolicy exactly; any other text is refused.
  if (*datapart.szpolicy != kSdoListPolicy)
    return fail(kSdoVersion, "sdovalidate_sdovalidate: The sdo_policy is not among supported policies.\n");
  // With datacheck zero the stored document is never looked at, so a list without one can still
  // validate.
  if (datacheck != 0) {
    if (int rc = comparehashagainstdata(s, sdo); rc != kOk)
      return fail(rc,
                  "sdovalidate_sdovalidate: An error occured verifying that the hashed data in the sdo equals the "
                  "digest of the input data.\n");
  }
  if (int rc = verifysignature(s, sdo); rc != kOk)
    return fail(rc, "sdovalidate_sdovalidate: An error occured verifying the signature of the sdo datapart.\n");
  // All elements are verified before their number is checked. A list of three elements has all
  // three verified and is refused only at the end.
  for (const sigelement* e = datapart.siglist.get(); e != nullptr; e = e->next.get()) {
    if (int rc = verifysignatureelement(s, datapart, *e); rc != kOk)
      return fail(rc, "sdovalidate_sdovalidate: An error occured verifying one of the signature elements.\n");
  }
  if (int rc = verifyocsptimegap(datapart); rc != kOk)
    return fail(rc,
                "sdovalidate_sdovalidate: The merchant ocspresponse and the client ocspresponse must be produced with "
                "a timegap of 3600 seconds.\n");
  // Runs last, so the rule of exactly two signature elements is enforced only after every other
  // check has passed.
  if (int rc = verifyzelmorconstraints(datapart); rc != kOk)
    return fail(rc,
                "sdovalidate_sdovalidate: An error occured checking that the sdo zelmor constraints are not "
                "violated.\n");
  return 0;
}

}  // namespace

// The service is entered before the list is touched. If that fails, its code is returned and the
// list is never read.
int sdovalidate(const Session& s, const sdolist* list, int datacheck) {
  if (int rc = enterservice(s); rc != kOk) return rc;
  try {
    return validate(s, list, datacheck);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace zmr
