#include "services/entry.h"
#include "signedobjects/seid/sdooperations.h"

namespace zmr {
namespace {

int entered(int session, const seidsdocell* handle) {
  if (int rc = enterservice(session); rc != kOk) return rc;
  if (int rc = seidsdonullandconstraintchecker(session, handle); rc != kOk) {
    setlasterror(session, "sdotoxml_sdotoxml: The SDO does not contain all mandatory parameters.\n");
    return rc;
  }
  return 0;
}

int writefailed(int session, int rc) {
  setlasterror(session, "sdotoxml_sdotoxml: An error occured trying to build the SDO xml structure.\n");
  return rc;
}

}  // namespace

int sdotoxml(int session, const seidsdocell* handle, std::string& out) {
  out.clear();
  if (int rc = entered(session, handle); rc != kOk) return rc;
  if (int rc = zmrseidsdo2xml(session, *handle, out, handle->first->flavour); rc != kOk)
    return writefailed(session, rc);
  return 0;
}

int sdotoxmllength(int session, const seidsdocell* handle, size_t& length) {
  length = 0;
  if (int rc = entered(session, handle); rc != kOk) return rc;
  if (int rc = zmrseidsdo2xmllength(session, *handle, handle->first->flavour, length); rc != kOk)
    return writefailed(session, rc);
  return 0;
}

int sdotoxmlinto(int session, const seidsdocell* handle, char* room, size_t length) {
  if (room == nullptr) return writefailed(session, kOutOfMemory);
  if (int rc = zmrseidsdo2xmlinto(session, *handle, handle->first->flavour, room, length); rc != kOk)
    return writefailed(session, rc);
  return 0;
}

}  // namespace zmr
