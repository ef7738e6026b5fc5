/*
 * Drives the library's exported calls through a fixed table of steps, so an allocation-failure
 * sweep can check that each call either hands out a correct result or fails only because one of
 * its own allocations failed. makefixtures builds the key files, certificates and expected
 * messages once, and Fixtures carries them as hex-encoded lines between processes. runsequence
 * walks steps() in order: it evaluates each step's needs, runs its call armed, then, paused,
 * judges the outputs, frees them and updates the Run's OpenSSL flags. In a recording run, judges
 * store independently verified outputs in the fixtures; later runs must reproduce them.
 * worksafterwards then checks that a fresh start-up, opening, signing and shut-down still work.
 */
#include "torture/sequence.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zmr/zmr.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "allocfail/failingalloc.h"
#include "support/keyfiles.h"
#include "support/merchant.h"
#include "support/pki.h"
#include "support/txclient.h"
#include "support/txscheme.h"
#include "support/verifiers.h"

namespace torture {

namespace {

// Writes two lowercase hex digits per byte, high nibble first; for example, byte 0xfe gives "fe".
// The unsigned char keeps bytes above 0x7f from shifting as negative values.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses hex and decodes only lowercase digits, as hex writes them. For example, "fe" gives
// 15*16+14 = 254. A trailing odd character is dropped because the loop needs i+1 < size.
std::string unhex(const std::string& text) {
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(value(text[i]) * 16 + value(text[i + 1]));
  return out;
}

const std::string kSigned = "torture: pay 100 to account 1234.56.78903";
const std::string kXml = "<order>42</order>", kXsl = "<xsl/>";
const std::string kEnvelope = "<ZelmorXML><ZMRXML>" + kXml + "</ZMRXML><ZMRXSL>" + kXsl + "</ZMRXSL></ZelmorXML>";
const std::string kOrder = "<order><sum>100</sum></order>";
// The explicit length of 12 (four escaped bytes plus " torture") keeps the leading NUL, which a
// plain C-string constructor would stop at.
const std::string kBytes = std::string("\0\1\376\377 torture", 12);
// The simulated client in makefixtures and the legacy opening get the same value.
const char* const kWebaddress = "shop.example.com,127.0.0.1";

// Opens with the properties file and passes null for every other option.
int openmodern(const Fixtures& f, int* session) {
  return zmr_opensession(session, f["keyfile"].c_str(), f["password"].c_str(), f["properties"].c_str(), nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The legacy file is opened with the values in place of a properties file.
int openlegacy(const Fixtures& f, int* session) {
  return zmr_opensession(session, f["legacykeyfile"].c_str(), f["password"].c_str(), nullptr, kWebaddress, nullptr,
                         f["truststore"].c_str(), "ALL", nullptr, nullptr);
}

// Returns "" when pkcs7 verifies over content with the merchant signing certificate, decoded from
// its PEM fixture on each call; otherwise it returns a fault text.
std::string signatureverifies(const Fixtures& f, const std::string& pkcs7, const std::string& content) {
  zmr::X509Ptr signer = zmrtest::fromPem(f["signcert"]);
  return zmrtest::pkcs7VerifiesWith(pkcs7, content, signer.get()) ? "" : "a signature that does not verify";
}

// The needs predicates: when one is true before the call, the step must give 0 unless its own
// allocation failed.
bool always(const Run&) { return true; }
bool started(const Run& r) { return r.started; }
bool modernopen(const Run& r) { return r.modern >= 0; }
bool legacyopen(const Run& r) { return r.legacy >= 0; }

// Compares with what the recording run handed out, or records it there
// once check (an independent verifier) accepted it.
std::string recorded(Run& r, const std::string& name, const std::string& got,
                     const std::function<std::string(const std::string&)>& check) {
  // The check runs only while recording. Only an accepted output is stored, so a faulty first
  // result never becomes the expected one.
  if (r.recording) {
    std::string fault = check(got);
    if (fault.empty()) r.f[name] = got;
    return fault;
  }
  // Needs an exact match. r.f is non-const, so a missing name is inserted as "" and the comparison
  // then fails.
  return got == r.f[name] ? "" : "handed out " + got + ", where the first run gave " + r.f[name];
}

}  // namespace

// Unlike the non-const overload, this one never inserts; an unknown name throws instead.
const std::string& Fixtures::operator[](const std::string& name) const {
  auto at = values.find(name);
  if (at == values.end()) throw std::out_of_range("no fixture " + name);
  return at->second;
}

std::string Fixtures::serialize() const {
  std::string out;
  // Each entry is one line: hex name, a space, hex value, newline. Hex keeps spaces, newlines and
  // NULs (as in kBytes) out of the fields.
  for (const auto& [name, value] : values) out += hex(name) + " " + hex(value) + "\n";
  return out;
}

Fixtures Fixtures::parse(const std::string& text) {
  Fixtures f;
  size_t at = 0;
  while (at < text.size()) {
    // Stops at the first line lacking a space or a newline, or whose newline comes before the
    // space, and keeps the entries parsed so far. A last line without a newline is dropped.
    size_t space = text.find(' ', at), end = text.find('\n', at);
    if (space == std::string::npos || end == std::string::npos || space > end) break;
    f.values[unhex(text.substr(at, space - at))] = unhex(text.substr(space + 1, end - space - 1));
    at = end + 1;
  }
  return f;
}

Fixtures makefixtures() {
  Fixtures f;
  zmrtest::MerchantFiles m = zmrtest::makeMerchantFiles("torture", 2);
  f["keyfile"] = m.keyfile;
  f["password"] = m.password;
  f["properties"] = m.properties;
  f["truststore"] = m.truststore;
  // The legacy key file is written from the same PKI with legacy encryption, so signatures from
  // both sessions verify with the one signcert fixture.
  f["legacykeyfile"] = m.dir + "/legacy.p12";
  if (!zmrtest::writeKeyFile(f["legacykeyfile"],
                             zmrtest::merchantKeyFile(m.pki, m.password, zmrtest::Encryption::Legacy)))
    throw std::runtime_error("the legacy key file could not be written");
  f["signcert"] = zmrtest::toPem(m.pki.merchantSign.get());
  f["root"] = zmrtest::toPem(m.pki.root.get());
  f["ca"] = zmrtest::toPem(m.pki.ca.get());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The expected digest is SHA-256 over the raw text, while the hashdata step is given that text
  // in base64 and must answer with this digest in base64.
  EVP_Digest(kSigned.data(), kSigned.size(), digest, &size, EVP_sha256(), nullptr);
  f["hashdata.data"] = zmrtest::toBase64(kSigned);
  f["hashdata.digest"] = zmrtest::toBase64(std::string(reinterpret_cast<char*>(digest), size));
  f["base64.text"] = zmrtest::toBase64(kBytes);

  // A client's first message, as the simulated client sends it.
  zmrtest::TxClient client(m.pki, kWebaddress);
  // The client's encrypted fields are kept as the inputs of zmr_decrypttransactiondata; its plain
  // form and base key become that step's expected outputs.
  zmrtest::TxRequest request = client.request("initAuth", client.authFields(zmrtest::Carrier::nczmr20));
  f["tx.operation"] = request.operation;
  f["tx.enckey"] = request.envelope.encKey;
  f["tx.encdata"] = request.envelope.encData;
  f["tx.encauth"] = request.envelope.encAuth;
  f["tx.plain"] = zmrtest::tx::renderForm(request.fields);
  f["tx.basekey"] = zmrtest::tx::b64(request.basekey);
  return f;
}

// The sequence. Each step's call runs armed; judge runs paused and only
// after a 0. Append new exported calls where they fit the order (they may
// use the sessions, which stay open until the closing steps).
const std::vector<Step>& steps() {
  // The function-local static builds the table once; runsequence makes that first call paused so
  // the table's allocations never fail. Order matters: sessions open before their users and close
  // before zmr_finalize.
  static const std::vector<Step> table = {
      {"zmr_initialize", always,
       [](Run& r) {
         int rc = zmr_initialize();
         // Only this step sets started; only a successful zmr_finalize clears it.
         r.started = r.started || rc == 0;
         return rc;
       },
       [](Run&) { return std::string(); }, true},

      {"zmr_opensession (modern key file)", started,
       [](Run& r) {
         int session = -1;
         int rc = openmodern(r.f, &session);
         // The session is stored only on success, so after a failure modern stays -1 and
         // modernopen excuses every later step that uses it.
         if (rc == 0) r.modern = session;
         return rc;
       },
       [](Run& r) { return r.modern >= 0 && r.modern <= 999 ? "" : "session number " + std::to_string(r.modern); }},

      {"zmr_opensession (legacy key file)", started,
       [](Run& r) {
         int session = -1;
         int rc = openlegacy(r.f, &session);
         if (rc == 0) r.legacy = session;
         return rc;
       },
       [](Run& r) {
         // The second session must also be in 0..999 and differ from the modern one.
         return r.legacy >= 0 && r.legacy <= 999 && r.legacy != r.modern ? ""
                                                                         : "session number " + std::to_string(r.legacy);
       }},

      {"zmr_setinfoitem", modernopen,
       [](Run& r) {
         int rc = zmr_setinfoitem(r.modern, "torture", "item value");
         // itemset gates zmr_getinfoitem, which is required only when the item was really set.
         r.itemset = rc == 0;
         return rc;
       },
       [](Run&) { return std::string(); }},

      {"zmr_getinfoitem", [](const Run& r) { return r.itemset; },
       [](Run& r) { return zmr_getinfoitem(r.modern, "torture", &r.out[0]); },
       [](Run& r) { return r.text(0) == "item value" ? "" : "the item is " + r.text(0); }},

      {"zmr_removeinfoitems", modernopen, [](Run& r) { return zmr_removeinfoitems(r.modern); },
       [](Run&) { return std::string(); }},

      {"zmr_hashdata", modernopen,
       [](Run& r) { return zmr_hashdata(r.modern, &r.out[0], ZMR_HASH_SHA256, r.f["hashdata.data"].c_str()); },
       [](Run& r) { return r.text(0) == r.f["hashdata.digest"] ? "" : "digest " + r.text(0); }},

      {"zmr_base64encode", modernopen,
       [](Run& r) {
         // The expected base64 comes from zmrtest::toBase64 of the same bytes, NUL and high bytes
         // included.
         return zmr_base64encode(r.modern, reinterpret_cast<const unsigned char*>(kBytes.data()), kBytes.size(),
                                 &r.out[0]);
       },
       [](Run& r) { return r.text(0) == r.f["base64.text"] ? "" : "base64 " + r.text(0); }},

      {"zmr_base64decode", modernopen,
       [](Run& r) { return zmr_base64decode(r.modern, r.f["base64.text"].c_str(), &r.bytes, &r.length); },
       [](Run& r) {
         // Checks both the length and the bytes handed out against kBytes.
         return r.bytes != nullptr && std::string(reinterpret_cast<char*>(r.bytes), r.length) == kBytes ? ""
                                                                                                        : "other bytes";
       }},

      {"zmr_signdata (modern)", modernopen,
       [](Run& r) {
         return zmr_signdata(r.modern, reinterpret_cast<const unsigned char*>(kSigned.data()), kSigned.size(),
                             &r.out[0]);
       },
       [](Run& r) { return signatureverifies(r.f, r.text(0), kSigned); }},

      {"zmr_signdata (legacy)", legacyopen,
       [](Run& r) {
         // The legacy signature must verify with the same certificate as the modern one.
         return zmr_signdata(r.legacy, reinterpret_cast<const unsigned char*>(kSigned.data()), kSigned.size(),
                             &r.out[0]);
       },
       [](Run& r) { return signatureverifies(r.f, r.text(0), kSigned); }},

      {"zmr_signxml", modernopen,
       [](Run& r) {
         // out[0] receives the signature and out[1] the base64 envelope.
         return zmr_signxml(r.modern, kXml.data(), kXml.size(), kXsl.data(), kXsl.size(), &r.out[0], &r.out[1]);
       },
       [](Run& r) {
         // The envelope must decode to exactly kXml and kXsl wrapped in the ZelmorXML tags, and
         // the signature must cover that envelope.
         if (zmrtest::fromBase64(r.text(1)) != kEnvelope) return "envelope " + r.text(1);
         return signatureverifies(r.f, r.text(0), kEnvelope);
       }},

      // RSA PKCS#1 v1.5 is deterministic: the document is the one the
      // first run gave, which xmlsec1 accepted.
      {"zmr_createxmldsig", modernopen,
       [](Run& r) { return zmr_createxmldsig(r.modern, kOrder.c_str(), &r.out[0], &r.days); },
       [](Run& r) {
         // Recording accepts the document only if xmlsec1 verifies it against the root and CA
         // certificates; later runs need the identical document.
         std::string fault = recorded(r, "xmldsig", r.text(0), [&r](const std::string& document) {
           zmr::X509Ptr root = zmrtest::fromPem(r.f["root"]), ca = zmrtest::fromPem(r.f["ca"]);
           std::string log;
           return zmrtest::xmlsecVerifies(document, {root.get()}, {ca.get()}, &log) ? "" : "xmlsec1: " + log;
         });
         if (!fault.empty()) return fault;
         // The whole days left may drop by one between runs.
         if (r.recording) r.f["xmldsig.days"] = std::to_string(r.days);
         // Days must exceed 3000 and equal the recorded value or one less; a recorded 3650 accepts
         // 3650 or 3649.
         int first = std::stoi(r.f["xmldsig.days"]);
         return r.days > 3000 && (r.days == first || r.days == first - 1) ? "" : "days " + std::to_string(r.days);
       }},

      {"zmr_decrypttransactiondata", modernopen,
       [](Run& r) {
         // The sixth argument is null; the call must reproduce the client's plain form and base
         // key.
         return zmr_decrypttransactiondata(r.modern, r.f["tx.enckey"].c_str(), r.f["tx.encdata"].c_str(),
                                           r.f["tx.encauth"].c_str(), r.f["tx.operation"].c_str(), nullptr, &r.out[0],
                                           &r.out[1]);
       },
       [](Run& r) {
         if (r.text(0) != r.f["tx.plain"]) return "plain text " + r.text(0);
         return r.text(1) == r.f["tx.basekey"] ? "" : "base key " + r.text(1);
       }},

      // A call that fails (not base64) leaves its lines; reading takes them.
      // When storing a line failed, the reading gives 33001, not 0. An
      // earlier step's error, which a failure may have cut and which a call
      // on a closed session leaves, is taken first.
      {"zmr_getrecenterror", always,
       [](Run& r) {
         // Reads and frees any error left by an earlier step, so the next reading returns this
         // step's line.
         char* earlier = nullptr;
         std::ignore = zmr_getrecenterror(-1, &earlier);
         if (earlier != nullptr) std::ignore = zmr_free(earlier);
         // The hash of input that is not base64 is made to fail; its code is kept in r.code for
         // the judge.
         r.code = zmr_hashdata(r.modern, &r.out[1], ZMR_HASH_SHA256, "not base64!");
         // The step's code is the reading's, so the judge runs only when reading the error gave 0.
         return zmr_getrecenterror(-1, &r.out[0]);
       },
       [](Run& r) {
         // 21002 is required only when no failure was injected and the modern session is open.
         if (r.code != 21002 && !allocfail::injected() && r.modern >= 0)
           return "not base64 gave " + std::to_string(r.code);
         // Under those excuses, any other code is accepted without looking at the line.
         if (r.code != 21002) return std::string();
         // The line must mention 21002 or base64 to be recorded; later runs need the identical
         // line.
         return recorded(r, "recenterror", r.text(0), [](const std::string& line) {
           return line.find("21002") != std::string::npos || line.find("base64") != std::string::npos ? std::string()
                                                                                                      : "line " + line;
         });
       }},

      {"zmr_closesession (legacy)", legacyopen,
       [](Run& r) {
         int rc = zmr_closesession(r.legacy);
         // Reset on success, so the closing steps and zmr_finalize see the session as closed.
         if (rc == 0) r.legacy = -1;
         return rc;
       },
       [](Run&) { return std::string(); }},

      {"zmr_closesession (modern)", modernopen,
       [](Run& r) {
         int rc = zmr_closesession(r.modern);
         if (rc == 0) r.modern = -1;
         return rc;
       },
       [](Run&) { return std::string(); }},

      {"zmr_finalize", started,
       [](Run& r) {
         int rc = zmr_finalize();
         // A successful shut-down leaves nothing started or open.
         if (rc == 0) r.started = false, r.modern = -1, r.legacy = -1;
         return rc;
       },
       [](Run&) { return std::string(); }},
  };
  return table;
}

std::string runsequence(Run& r) {
  // TORTURE_STEPS=1: the allocations of each step, to see where they go.
  static const bool counts = std::getenv("TORTURE_STEPS") != nullptr;
  // The table is built, if at all, paused, so its allocations are never the failing one.
  const std::vector<Step>* table = nullptr;
  {
    allocfail::Pause pause;  // the table is made on first use
    table = &steps();
  }
  // True only until the first startup step has run, and only in a cold run.
  bool firststart = r.cold;
  for (const Step& step : *table) {
    uint64_t first = allocfail::countedallocations();
    auto began = std::chrono::steady_clock::now();
    bool before = allocfail::injected();
    // needs is evaluated before the call because calls change the state it reads; for example, a
    // successful close sets the session to -1.
    bool needed = step.needs(r);
    int rc = step.call(r);
    // Stays paused for the rest of the iteration: judging, freeing and the flag updates.
    allocfail::Pause pause;
    if (counts)
      std::fprintf(
          stderr, "%6llu allocations %6lld us %s\n",
          static_cast<unsigned long long>(allocfail::countedallocations() - first),
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count()),
          step.name);
    // own means the failure happened during this step's call, not in an earlier one.
    bool own = allocfail::injected() && !before;
    // A failure during a cold run's first start-up may break OpenSSL's own start, so later
    // unexplained failures are excused.
    if (step.startup && own && firststart) r.opensslmaybebroken = true;
    if (step.startup) firststart = false;
    bool insideopenssl = own && allocfail::injectedkind() == allocfail::kOpenssl;
    std::string fault;
    if (rc == 0) {
      fault = step.judge(r);
    } else if (needed && !own && !r.opensslmaybebroken && !r.openssldamaged) {
      fault = "gave " + std::to_string(rc) + " without a failing allocation of its own";
    }
    // Every output is freed and nulled, and the scalars are reset, so no step sees the previous
    // step's results.
    for (char*& p : r.out) std::ignore = zmr_free(std::exchange(p, nullptr));
    std::ignore = zmr_free(std::exchange(r.bytes, nullptr));
    r.length = 0;
    r.days = -1;
    r.code = 0;
    // Set after judging, so it excuses only later steps, not the one whose OpenSSL allocation
    // failed.
    if (insideopenssl) r.openssldamaged = true;
    // Cold, OpenSSL makes its per-process tables (decoders, names) on first
    // use in any step, and a failure there is kept for the process.
    if (insideopenssl && r.cold) r.opensslmaybebroken = true;
    // The first fault ends the run, naming the step and whether its own allocation failed.
    if (!fault.empty()) return std::string(step.name) + (own ? " (its allocation failed)" : "") + ": " + fault;
  }
  return "";
}

std::string worksafterwards(const Run& r) {
  // r is const, but f is a reference to non-const fixtures, so the non-const lookup is used here.
  Fixtures& f = r.f;
  int rc = zmr_initialize();
  // Only opensslmaybebroken excuses a failed start-up; openssldamaged does not, since a fresh
  // start-up must work.
  if (rc != 0) return r.opensslmaybebroken ? "" : "start-up afterwards gave " + std::to_string(rc);
  int session = -1;
  rc = openmodern(f, &session);
  if (rc != 0) {
    // Shuts the library down before returning, so no start-up is left behind.
    std::ignore = zmr_finalize();
    return r.opensslmaybebroken ? "" : "opening afterwards gave " + std::to_string(rc);
  }
  char* pkcs7 = nullptr;
  rc = zmr_signdata(session, reinterpret_cast<const unsigned char*>(kSigned.data()), kSigned.size(), &pkcs7);
  // Copies the signature before it is freed.
  std::string signature = pkcs7 != nullptr ? pkcs7 : "";
  std::ignore = zmr_free(pkcs7);
  std::string fault =
      rc != 0 ? "signing afterwards gave " + std::to_string(rc) : signatureverifies(f, signature, kSigned);
  // A failed signing is excused under opensslmaybebroken, but a signature that was handed out and
  // does not verify never is.
  if (rc != 0 && r.opensslmaybebroken) fault.clear();
  // Closing is attempted only when no fault was found.
  if (fault.empty() && zmr_closesession(session) != 0) fault = "closing afterwards failed";
  // Shut-down is always attempted; its failure is reported only if nothing failed before it.
  if (zmr_finalize() != 0 && fault.empty()) fault = "shut-down afterwards failed";
  return fault;
}

}  // namespace torture
