// The SEID SDO XML reader on arbitrary text, the first byte choosing
// whether the compliant flavour is demanded. Nothing may crash, leak or
// hand out a tree on failure. An accepted tree that passes the checker is
// written; that text must read back, pass the checker and write again
// byte for byte (every text keeps its line ends and blanks, the flavour
// its form), into a text or into room the caller reserves. Taking the
// text apart gives one pair per data-part element of a checked tree, and
// nothing otherwise.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "signedobjects/seid/sdooperations.h"
#include "signedobjects/seid/seidsdo.h"
#include "store/sessionstore.h"

namespace {

// An open session, held for the fuzzer's life.
zmr::SessionRef session;

// Reads text (any flavour) and writes it again; false when it does not
// pass the checker.
bool rewrite(const std::string& text, std::string& out) {
  std::unique_ptr<zmr::seidsdocell> tree;
  if (zmr::xmltoseidsdo(*session, text, tree, 1) != 0 || !tree) std::abort();
  if (zmr::seidsdonullandconstraintchecker(tree.get()) != 0) return false;
  if (zmr::zmrseidsdo2xml(*tree, out, tree->first->flavour) != 0) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zmr::PendingSession opening;
  if (opening.open() != 0) std::abort();
  opening.publish();
  if (zmr::usesession(opening.number(), session) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int anyflavour = data[0] & 1;
  // A heap copy of exactly the text, so any over-read is caught.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto tree = std::make_unique<zmr::seidsdocell>();
  int rc = zmr::xmltoseidsdo(*session, text, tree, anyflavour);
  if (rc != 0) {
    if (tree) std::abort();
    return 0;
  }
  if (!tree) std::abort();
  zmr::ExtractedSdo taken;
  int extracted = zmr::sdoxmlextractsignatures(*session, text, taken);
  if (zmr::seidsdonullandconstraintchecker(tree.get()) != 0) {
    if (extracted == 0 || !taken.signatures.empty()) std::abort();
    return 0;
  }
  size_t elements = 0;
  for (const zmr::signatureelement* e = tree->first->datapart->first.get(); e != nullptr; e = e->next.get()) ++elements;
  if (extracted != 0 || taken.signatures.size() != elements) std::abort();
  std::string first, second;
  if (zmr::zmrseidsdo2xml(*tree, first, tree->first->flavour) != 0) std::abort();
  if (!rewrite(first, second) || second != first) std::abort();
  // Counted, then written into room of exactly that length: the same
  // bytes. Room one short is refused, not overrun.
  const int32_t flavour = tree->first->flavour;
  size_t length = 0;
  if (zmr::zmrseidsdo2xmllength(*tree, flavour, length) != 0 || length != first.size()) std::abort();
  auto room = std::make_unique<char[]>(length);
  if (zmr::zmrseidsdo2xmlinto(*tree, flavour, room.get(), length) != 0 || std::string_view(room.get(), length) != first)
    std::abort();
  auto shortroom = std::make_unique<char[]>(length - 1);
  if (zmr::zmrseidsdo2xmlinto(*tree, flavour, shortroom.get(), length - 1) != 18001) std::abort();
  std::string signable;
  const zmr::seidsdodatapart& datapart = *tree->first->datapart;
  if (zmr::seidsdodataparttosignable(datapart, signable, tree->first->flavour) != 0 ||
      first.find(signable) == std::string::npos)
    std::abort();
  return 0;
}
