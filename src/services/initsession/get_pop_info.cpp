/*
 * get_pop_info builds a proof-of-possession text: a form of the authentication certificate's
 * issuer and serial, a timestamp and a fresh 20-byte nonce, then base64 of that form.
 * get_pop_parameters turns a request map's keys into the comma list used for popParameters.
 */
#include <openssl/rand.h>

#include <ctime>

#include "misc/status.h"
#include "services/initsession/initsessionops.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"
#include "tools/codecs/base64.h"

namespace zmr {
namespace {

constexpr Where kAt{"gettag_getpopinfo: "};

}  // namespace

int get_pop_info(const Session& s, std::string& out) {
  out.clear();
  std::string issuer, serial;
  // No common name is asked for. readauthcertfields has already left its line under this prefix,
  // so rc passes through unchanged.
  if (int rc = readauthcertfields(s, kAt.prefix, issuer, serial, nullptr); rc != kOk) return rc;
  // Drawn here rather than through getrandom, which would clear the
  // caller's recent error in the middle of its operation.
  unsigned char random[20];
  std::string nonce;
  // RAND_bytes succeeds only when it returns 1. That failure and an encoding failure are both
  // reported as kRandomFailed.
  if (RAND_bytes(random, sizeof random) != 1 || encodebase64(random, sizeof random, nonce) != kOk)
    return fail(kRandomFailed, kAt, "An error occured generating nonce. \n");

  std::string form;
  int rc = add_url_key_value(form, "issuer", issuer);
  if (rc == kOk) rc = add_url_key_value(form, "serialnumber", serial);
  if (rc == kOk)
    rc = add_url_key_value(form, "timestamp", std::to_string(static_cast<long long>(std::time(nullptr))) + "000");
  if (rc == kOk) rc = add_url_key_value(form, "nonce", nonce);
  // The first failing append stops the rest, and its code returns without a line from here.
  if (rc != kOk) return rc;
  if (rc = encodebase64(form, out); rc != kOk)
    return fail(rc, kAt, "An error occured trying to base64 encode the POP info.\n");
  return kOk;
}

int get_pop_parameters(const stringmap& map, std::string& out) {
  out.clear();
  bool first = true;
  for (const element& e : map.elements) {
    // Elements without a key are skipped along with popSignature.
    if (!e.key || *e.key == "popSignature") continue;
    // The comma goes only between written keys, so a skipped first element leaves no leading
    // comma.
    if (!first) out += ',';
    out += *e.key;
    first = false;
  }
  return kOk;
}

}  // namespace zmr
