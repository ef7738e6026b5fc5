/*
 * Copies two optional format choices, cmsFormat and ocspFormat, from info items into the answer
 * map under their answer names, as the kFormats table drives. Each present value must exactly
 * match one of its row's two allowed strings. Absent items are skipped. Each read first clears the
 * recent error, as the item service does.
 */
#include "misc/status.h"
#include "services/entry.h"
#include "services/inittransaction/inittransactionops.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

constexpr Where kAt{"inittransaction::performinitsign21: "};

// One row per item: the info item name, the key in the answer map, the two accepted values and the
// three failure lines.
struct FormatItem {
  const char* item;
  const char* answername;
  const char* allowed[2];
  const char* invalid;
  const char* notadded;
  const char* unreadable;
};

// The item as the item service gives it: the recent error cleared first,
// and a line left for an item that is not there.
int readitem(const Session& s, const char* item, std::string& value) {
  // Because this runs for every item, a line left by the first item's read is discarded before the
  // second item is read.
  if (int rc = enterservice(s); rc != kOk) return rc;
  int rc = popinfoitem(s, item, value);
  if (rc != kOk)
    setlasterror("getinfoitem_getinfoitem: An error occured trying to get the requested item from sessionstore.\n");
  return rc;
}

constexpr FormatItem kFormats[] = {
    {"cmsFormat",
     "CMSFormat",
     {"PKCS7", "PKCS7_ISO320001"},
     "Invalid infoitem contents in \"cmsFormat\".\n",
     "Could not add optional infoitem \"cmsFormat\" to map.\n",
     "Error fetching infoitem \"cmsFormat\".\n"},
    {"ocspFormat",
     "OCSPFormat",
     {"OCSP_ZELMOR_DEFAULT", "OCSP_RFC6960_COMPATIBLE"},
     "Invalid infoitem contents in \"ocspformat\".\n",
     "Could not add optional infoitem \"ocspFormat\" to map.\n",
     "Error fetching infoitem \"ocspFormat\".\n"},
};

}  // namespace

int addocspandcmsformat(const Session& s, stringmap& answer) {
  for (const FormatItem& f : kFormats) {
    std::string value;
    int found = readitem(s, f.item, value);
    if (found == kNotFound) continue;
    if (found != kOk) return fail(found, kAt, f.unreadable);
    // The match is exact and case-sensitive, so "pkcs7" fails with kBadArgument.
    if (value != f.allowed[0] && value != f.allowed[1]) return fail(kBadArgument, kAt, f.invalid);
    // A failure on ocspFormat returns with cmsFormat already added to answer.
    if (int rc = addelement(answer, f.answername, value); rc != kOk) return fail(rc, kAt, f.notadded);
  }
  return kOk;
}

}  // namespace zmr
