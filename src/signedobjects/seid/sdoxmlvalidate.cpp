/*
 * Parses SEID SDO XML of any flavour into a tree, validates it without given data and with seal
 * rule 0, then always frees the tree. The one line to keep is chosen while validating but written
 * only after the free, since freeing clears the recent error.
 */
#include "services/entry.h"
#include "signedobjects/seid/sdointernal.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

int xmlvalidate(const Session& s, std::string_view xml, int32_t documentcheck, int32_t count, int32_t mode) {
  if (int rc = enterservice(s); rc != kOk) return rc;
  std::unique_ptr<seidsdocell> tree;
  int rc = xmltoseidsdo(s, xml, tree, 1);
  std::string_view line =
      "sdoxmlvalidate_sdoxmlvalidate: An error occured parsing the seid sdo xml into an sdo structure.\n";
  if (rc == kOk) {
    // Seal rule 0 requires a seal in every mode; with no data, only the kept document is hashed.
    rc = seidsdovalidate(s, tree.get(), documentcheck, std::nullopt, count, 0, mode);
    line = "sdoxmlvalidate_sdoxmlvalidate: An error occured validating the seid sdo.\n";
  }
  // Freeing takes the recent error, so a failure leaves this line alone.
  int freed = seidsdofree(s, tree.release());
  if (rc == kOk) {
    if (freed != 0) setlasterror("sdoxmlvalidate_sdoxmlvalidate: An error occured freeing the seid sdo structure.\n");
    return freed;
  }
  // A failed free outranks the validation's code and line.
  if (freed != 0) {
    setlasterror(
        "sdoxmlvalidate_sdoxmlvalidate: An error occured trying to call seidsdofree after failing of "
        "sdoxmlvalidate.\n");
    return freed;
  }
  setlasterror(line);
  return rc;
}

}  // namespace

int sdoxmlvalidate(const Session& s, std::string_view xml, int32_t documentcheck) {
  return xmlvalidate(s, xml, documentcheck, 0, 0);
}

int simpleseidsdoxmlvalidate(const Session& s, std::string_view xml, int32_t minimum) {
  return xmlvalidate(s, xml, 0, minimum, 2);
}

}  // namespace zmr
