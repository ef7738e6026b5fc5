/*
 * Writes a complete SDO as XML in the flavour kept in its first SDO, either into a string at once
 * or in two runs for a caller that reserves its own room: sdotoxmllength measures, then
 * sdotoxmlinto writes.
 */
#include "services/entry.h"
#include "signedobjects/seid/sdooperations.h"

namespace zmr {
namespace {

int entered(const Session& s, const seidsdocell* handle) {
  if (int rc = enterservice(s); rc != kOk) return rc;
  if (int rc = seidsdonullandconstraintchecker(handle); rc != kOk) {
    setlasterror("sdotoxml_sdotoxml: The SDO does not contain all mandatory parameters.\n");
    return rc;
  }
  return 0;
}

int writefailed(int rc) {
  setlasterror("sdotoxml_sdotoxml: An error occured trying to build the SDO xml structure.\n");
  return rc;
}

}  // namespace

int sdotoxml(const Session& s, const seidsdocell* handle, std::string& out) {
  out.clear();
  if (int rc = entered(s, handle); rc != kOk) return rc;
  if (int rc = zmrseidsdo2xml(*handle, out, handle->first->flavour); rc != kOk) return writefailed(rc);
  return 0;
}

int sdotoxmllength(const Session& s, const seidsdocell* handle, size_t& length) {
  length = 0;
  if (int rc = entered(s, handle); rc != kOk) return rc;
  if (int rc = zmrseidsdo2xmllength(*handle, handle->first->flavour, length); rc != kOk) return writefailed(rc);
  return 0;
}

// Neither enters the service nor checks the tree: call it only after sdotoxmllength succeeded on
// the same unchanged tree, with room of that length.
int sdotoxmlinto(const seidsdocell* handle, char* room, size_t length) {
  if (room == nullptr) return writefailed(kOutOfMemory);
  if (int rc = zmrseidsdo2xmlinto(*handle, handle->first->flavour, room, length); rc != kOk) return writefailed(rc);
  return 0;
}

}  // namespace zmr
