/*
 * Lists every signer in a linked list of PKCS#7 structures as "time;policy;name" triples, joined
 * by semicolons, reading each triple through the item readers of getpkcs7info. Any failing node
 * fails the whole call, and out is then left empty.
 */
#include "misc/status.h"
#include "services/entry.h"
#include "services/verifying/verifyingops.h"

namespace zmr {
namespace {

constexpr Where kAt{"getsigners_getsigners: "};

}  // namespace

int getsigners(const Session& s, const signatures* list, std::optional<std::string>& out) {
  out.reset();
  if (int rc = enterservice(s); rc != kOk) return rc;
  // A null list is success with out left empty, which is distinct from an empty string.
  if (list == nullptr) return 0;

  std::string text;
  for (const signatures* node = list; node != nullptr; node = node->next) {
    // A node without a PKCS#7 fails the call, even when earlier nodes were read.
    if (node->pkcs7 == nullptr) return fail(kBadArgument, kAt, "Error retrieving the common name from the pkcs7.\n");
    Pkcs7Ptr p7;
    X509* signer = nullptr;
    std::string name, policy, time;
    if (int rc = openpkcs7signer(node->pkcs7, p7, signer); rc != kOk)
      return fail(rc, kAt, "Error retrieving the common name from the pkcs7.\n");
    if (int rc = readpkcs7item(p7.get(), signer, "commonname", name); rc != kOk)
      return fail(rc, kAt, "Error retrieving the common name from the pkcs7.\n");
    if (int rc = readpkcs7item(p7.get(), signer, "policyoid", policy); rc != kOk)
      return fail(rc, kAt, "Error retrieving the policy OID from the pkcs7.\n");
    if (int rc = readpkcs7item(p7.get(), signer, "signingtimelongstring", time); rc != kOk)
      return fail(rc, kAt, "Error retrieving the signing time from the pkcs7.\n");
    // Two nodes give "t1;p1;n1;t2;p2;n2", with no separator marking where one node ends.
    if (node != list) text.push_back(';');
    text.append(time).append(";").append(policy).append(";").append(name);
  }
  out = std::move(text);
  return 0;
}

}  // namespace zmr
