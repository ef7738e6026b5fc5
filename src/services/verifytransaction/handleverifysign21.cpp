/*
 * Handles verifySign for multi-document signing. The comma-separated clientpkcs7s field supplies
 * one signature per document record in session storage, in list order. Each signature is verified
 * over its document's decoded signed data, and its certificate status answer and PKCS#7 are stored
 * in that document. The numbers of signatures and documents must then match exactly. After that,
 * rtReport (optional) and cpReport (required, URL-decoded) are pushed as info items and undone
 * together on failure.
 */
#include <vector>

#include "misc/status.h"
#include "net/http_lib.h"
#include "services/certstatus/certstatusops.h"
#include "services/transactiondata/requestfields.h"
#include "services/verifying/verifyingops.h"
#include "services/verifytransaction/verifytransactionops.h"
#include "store/threadstore.h"
#include "tools/certificates/certchecks.h"
#include "tools/codecs/base64.h"
#include "tools/pkcs7/pkcs7signatureverify.h"

namespace zmr {
namespace {

constexpr Where kAt{"verifytransactionrequest::handleverifysign21: "};

// The signatures of clientpkcs7s: as many as there are commas, plus one.
std::vector<std::string_view> splitsignatures(std::string_view text) {
  // An empty text yields one empty view, and "a,,b" yields "a", "" and "b". The views point into
  // text, so the joined string must outlive them.
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = text.find(',');
    out.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// One document's signature, verified over its signed data and its
// signer's certificate status asked for; the answer is kept in the
// document even when the status is not good.
int verifydocument(const Session& s, document& d, std::string_view signature) {
  if (!d.signeddata) return fail(kNoSignedData, kAt, "The signed data element is null.\n");
  std::vector<unsigned char> bytes;
  if (int rc = decodebase64(*d.signeddata, bytes); rc != kOk)
    return fail(rc, kAt, "Unable to base64 decode the signed data.\n");
  static constexpr int usages[] = {kUsageSigning};
  Pkcs7Ptr p7;
  if (int rc =
          verifydata(s, signature, bytes.data(), bytes.size(), DataIs::content, usages, 1, ChainCheck::policy, &p7);
      rc != kOk)
    return fail(rc, kAt, "Error occured during verification of signed data.\n");
  // Copied into a string because getcertstatus takes a null-terminated pointer and a string_view
  // need not end in one.
  const std::string pkcs7(signature);
  std::string ocsp;
  std::optional<std::string> fullocsp;
  int rc = getcertstatus(s, pkcs7.c_str(), ocsp, nullptr, &fullocsp, p7.get());
  if (!ocsp.empty()) d.ocsp = std::move(ocsp);
  if (fullocsp) d.fullocsp = std::move(fullocsp);
  if (rc != kOk) return fail(rc, kAt, "Error occured during retrieval of certificate status.\n");
  // Set last, so a document whose status query failed holds its answer but no clientpkcs7.
  d.clientpkcs7 = pkcs7;
  return kOk;
}

}  // namespace

int handleverifysign21(const Session& s, std::string_view form) {
  std::optional<std::string> serverocsp = formfield(form, "ocsp");
  if (!serverocsp) return fail(kNoOcsp, kAt, "\"ocsp\" missing in transaction data.\n");
  if (int rc = pushinfoitem(s, "serverOcsp", *serverocsp); rc != kOk)
    return fail(rc, kAt, "Could not set infoitem \"serverocsp\".\n");
  std::optional<std::string> joined = formfield(form, "clientpkcs7s");
  if (!joined) return fail(kNoPkcs7s, kAt, "\"pkcs7s\" missing in transaction data.\n");
  // Certificate status bills a personal certificate by the operation.
  if (int rc = pushinfoitem(s, "operation", "verifySign"); rc != kOk)
    return fail(rc, kAt, "Unable to set infoitem \"operation\".\n");
  const std::vector<std::string_view> signatures = splitsignatures(*joined);
  document* head = nullptr;
  if (int rc = getdocuments(s, &head); rc != kOk)
    return fail(rc, kAt, "Unable to retrieve signed data from session storage.\n");

  size_t verified = 0;
  document* d = head;
  // Stops at the first empty signature or when documents or signatures run out. For "a,,b" over
  // three documents, only the first is verified; verified ends at 1 against 3 signatures, and the
  // count check below fails.
  for (; d != nullptr && verified < signatures.size() && !signatures[verified].empty(); d = d->next.get()) {
    // Any failing document ends the request; documents already verified keep what verifydocument
    // stored in them.
    if (int rc = verifydocument(s, *d, signatures[verified]); rc != kOk) return rc;
    ++verified;
  }
  size_t documents = 0;
  for (document* e = head; e != nullptr; e = e->next.get()) ++documents;
  if (verified != signatures.size() || verified != documents)
    return fail(kSignatureCount, kAt,
                "The number of documents set is not equal to the number of signatures received.\n");

  // The client's report and cpReport: undone together when either fails.
  PushedItems pushed;
  if (std::optional<std::string> report = formfield(form, "rtReport")) {
    if (int rc = handlereportdata(s, *report); rc != kOk) return fail(rc, kAt, "Error occured parsing rtReport.\n");
    if (int rc = pushinfoitem(s, "rtReport", *report); rc != kOk)
      return fail(rc, kAt, "Error setting infoitem \"rtReport\".\n");
  }
  std::optional<std::string> cpreport = formfield(form, "cpReport");
  std::string decoded;
  // Unlike rtReport, cpReport is required. When it is missing or cannot be decoded, the destructor
  // of pushed drops the rtReport items already stored.
  if (!cpreport || http_urldecode(*cpreport, decoded) != kOk) return fail(1, kAt, "Error occured decoding cpReport.\n");
  if (int rc = pushinfoitem(s, "cpReport", decoded); rc != kOk)
    return fail(rc, kAt, "Error occured setting infoitem \"cpReport\".\n");
  pushed.keep();
  return kOk;
}

}  // namespace zmr
