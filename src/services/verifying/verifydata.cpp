/*
 * Verifies a base64 PKCS#7 signed structure against data given by the caller or carried inside it.
 * The certificate of every signer must be present, chain to the session's trust store, hold a
 * supported policy in policy mode and match the expected key usages, and only then is each
 * signature checked over the data. All chain checks run before any signature check, and one store
 * context is reused for every signer by initialising and cleaning it up each time. Certificates of
 * accepted chains go to the certificate cache only after every check passes, and the parsed
 * structure can be handed back on success.
 */
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "misc/status.h"
#include "services/entry.h"
#include "services/verifying/verifyingops.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "tools/certificates/certcache.h"
#include "tools/certificates/certchecks.h"
#include "tools/pkcs7/parsepkcs7.h"
#include "tools/pkcs7/pkcs7signatureverify.h"

namespace zmr {
namespace {

constexpr Where kAt{"verifydata_verifydata: ", true};

// The content a PKCS#7 carries (data type only); null when detached.
const ASN1_OCTET_STRING* carriedcontent(PKCS7* p7) {
  // Dereferences d.sign without a check; verifydata tests that the type is signed and d.sign is
  // non-null before calling this.
  PKCS7* inner = p7->d.sign->contents;
  if (inner == nullptr || !PKCS7_type_is_data(inner)) return nullptr;
  return inner->d.data;
}

// The trust store built at opening. A session opened without configuration
// has none and no truststore property: the property's code tells so.
int truststore(const Session& s, X509_STORE*& store) {
  if (gettruststore(s, &store) == 0) return 0;
  std::string dir;
  int rc = getproperty(s, "truststore", dir);
  // A property that is found although no store was built still fails, with kTruststore.
  return rc != kOk ? rc : kTruststore;
}

// On success the chain the store accepted is added to accepted (when given
// and memory allows: it only tells the certificate cache what to keep).
int verifychain(X509_STORE_CTX* ctx, X509_STORE* store, X509* cert, STACK_OF(X509) * untrusted, ChainCheck mode,
                STACK_OF(X509) * accepted) {
  // Init on the reused context resets it for this certificate; the cleanup below must run before
  // the next signer uses it.
  if (X509_STORE_CTX_init(ctx, store, cert, untrusted) != 1)
    return fail(kVerifyStoreInit, kAt, "An error occured trying to initialize the x509 truststore.");
  // Signatures made long ago stay valid after their certificates expire:
  // skip the dates, but check every signature of the chain, the trust
  // anchor's own included. Set on this context only, never on the store
  // the session's other verifications share.
  if (mode == ChainCheck::noDates)
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_CHECK_SS_SIGNATURE);
  int verified = X509_verify_cert(ctx);
  // Read before cleanup, which would discard the error.
  int error = X509_STORE_CTX_get_error(ctx);
  if (verified >= 1 && accepted != nullptr)
    X509_add_certs(accepted, X509_STORE_CTX_get0_chain(ctx), X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP);
  X509_STORE_CTX_cleanup(ctx);
  ERR_clear_error();
  if (verified < 1) {
    std::string reason = "The pkcs7 certificate did not verify. Reason: ";
    reason.append(X509_verify_cert_error_string(error));
    return fail(kVerifyFailed, kAt, reason);
  }
  return 0;
}

}  // namespace

int verifydata(const Session& s, std::string_view pkcs7base64, const unsigned char* data, size_t length,
               DataIs dataisdigest, const int* usages, int usagecount, ChainCheck mode) {
  // Verifies without returning the parsed structure.
  return verifydata(s, pkcs7base64, data, length, dataisdigest, usages, usagecount, mode, nullptr);
}

int verifydata(const Session& s, std::string_view pkcs7base64, const unsigned char* data, size_t length,
               DataIs dataisdigest, const int* usages, int usagecount, ChainCheck mode, Pkcs7Ptr* parsed) {
  if (int rc = enterservice(s); rc != kOk) return rc;
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx) return kVerifyStoreCtx;

  Pkcs7Ptr p7;
  if (int rc =
          decodepkcs7(pkcs7base64, p7,
                      "verifydata_verifydata: An error occured trying to base64 decode the pkcs7 input.\n", kP7Parse,
                      "verifydata_verifydata: An error occured trying to parse the der encoded pkcs7 to an pkcs7 "
                      "structure.\n");
      rc != kOk)
    return rc;
  if (!PKCS7_type_is_signed(p7.get())) return fail(kP7NotSigned, kAt, "The type of the pkcs7 is not signed.");
  if (p7->d.sign == nullptr) return fail(kP7NoSignerInfo, kAt, "No signers information in pkcs7.");
  // Caller-given data wins; without it the content inside the PKCS#7 is used, so a detached
  // signature with null data fails.
  if (data == nullptr) {
    const ASN1_OCTET_STRING* content = carriedcontent(p7.get());
    if (content == nullptr) return fail(kP7NoData, kAt, "No data to verify.");
    data = ASN1_STRING_get0_data(content);
    // Both the data pointer and its length point into p7, so they stay valid only while p7 lives.
    length = static_cast<size_t>(ASN1_STRING_length(content));
  }

  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  int count = sk_PKCS7_SIGNER_INFO_num(infos);
  if (count <= 0) return fail(kP7NoSignerInfo, kAt, "No signers information in pkcs7.");
  std::vector<X509*> signers;
  signers.reserve(static_cast<size_t>(count));
  // Every signer certificate is resolved before any check, so one missing certificate fails the
  // call before any trust work.
  for (int i = 0; i < count; ++i) {
    X509* cert = PKCS7_cert_from_signer_info(p7.get(), sk_PKCS7_SIGNER_INFO_value(infos, i));
    if (cert == nullptr) return fail(kP7NoSigners, kAt, "The pkcs7 does not contain any signers!.");
    signers.push_back(cert);
  }

  X509_STORE* store = nullptr;
  if (int rc = truststore(s, store); rc != kOk)
    return fail(rc, kAt, "An error occured finding the truststore parameter in Zelmor configuration file.");

  X509StackPtr accepted(sk_X509_new_null());
  // Each signer is checked in order: policy in policy mode only, then chain, then usages. The
  // first failure stops the call.
  for (X509* cert : signers) {
    if (mode == ChainCheck::policy) {
      if (int rc = isvalidpolicy(s, cert, nullptr); rc != kOk)
        return fail(rc, kAt, "The signer certificate in the pkcs7 is not among supported certificate policies.");
    }
    // The certificates carried in the PKCS#7 serve as untrusted intermediates for the chain.
    if (int rc = verifychain(ctx.get(), store, cert, p7->d.sign->cert, mode, accepted.get()); rc != kOk) return rc;
    if (int rc = checkusageextensions(cert, usages, usagecount); rc != kOk)
      return fail(rc, kAt, "The key usages of the signing certificate does not match expected key values.");
  }

  for (int i = 0; i < count; ++i) {
    // Signer info i is checked with the certificate resolved for it at the same index.
    int rc =
        pkcs7signatureverify(p7.get(), sk_PKCS7_SIGNER_INFO_value(infos, i), signers[i], data, length, dataisdigest);
    if (rc != kOk) return fail(rc, kAt, "The pkcs7 signature did not verify.");
  }
  // Reached only when every chain and every signature has passed.
  keepverified(p7->d.sign->cert, accepted.get());
  // The structure is handed over only on success; on failure it is freed here.
  if (parsed != nullptr) *parsed = std::move(p7);
  return 0;
}

}  // namespace zmr
