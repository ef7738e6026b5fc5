/*
 * Finds the first slot whose token, logged in with the given PIN, holds an object with the given
 * label. getslots reads the list of slots with a token present, using a count call followed by a
 * fill call. searchslot opens a session on one slot, logs in, searches, then undoes its own login
 * and closes the session. findslotforlabel walks the slots in list order until one holds the label
 * or a step fails. If no slot held the label and any slot refused the PIN, a hint about the
 * password is added.
 */
#include <string>
#include <vector>

#include "hsm/hsmclient.h"
#include "hsm/hsmdriver.h"
#include "misc/status.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

// More slots than any real module offers; a count above it is taken for a
// broken driver rather than allocated.
constexpr CK_ULONG kMaxSlots = 4096;

// Tokens that cannot be used at all: the search goes on with the next slot.
bool unusabletoken(CK_RV rv) {
  // These slots are listed but unusable. searchslot resets rv for them, so their value is never
  // named in the error text.
  return rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_DEVICE_REMOVED;
}

int getslots(const HsmDriver& d, std::vector<CK_SLOT_ID>& slots, CK_RV& rv) {
  static const char* const failed =
      "hsmclient_findslotforlabel: An error occured calling C_GetSlotList on the hsm PKCS11 driver.\n";
  CK_ULONG count = 0;
  // The first call passes a null list and only asks how many slots have a token present.
  rv = d.C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv != CKR_OK || count > kMaxSlots) {
    setlasterror(failed);
    return kHsmGetSlotList;
  }
  if (count == 0) {
    setlasterror("hsmclient_findslotforlabel: There are no slots with a token attached.\n");
    return kHsmNoToken;
  }
  // A token may come between the two calls; the list is asked again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    slots.assign(count, 0);
    rv = d.C_GetSlotList(CK_TRUE, slots.data(), &count);
    // The loop ends on success, on any error other than a too-small buffer, on an implausible
    // count, or after three tries.
    if (rv != CKR_BUFFER_TOO_SMALL || count > kMaxSlots) break;
  }
  // A count larger than the vector would mean reading past it, so it fails like a driver error.
  if (rv != CKR_OK || count > slots.size()) {
    setlasterror(failed);
    return kHsmGetSlotList;
  }
  // Shrinks the list to the slots actually written, for example when a token went away between the
  // calls.
  slots.resize(count);
  return kOk;
}

// Searches one slot. found tells whether it holds the label; refused that
// the token refused the PIN.
int searchslot(const HsmDriver& d, CK_SLOT_ID slot, std::string_view pin, const std::string& label, bool& found,
               bool& refused, CK_RV& rv) {
  found = false;
  ScopedP11Session s(d);
  rv = s.openon(slot, CKF_SERIAL_SESSION);
  if (unusabletoken(rv)) {
    // The slot is skipped without error: found stays false and the caller moves on to the next
    // slot.
    rv = CKR_OK;
    return kOk;
  }
  if (rv != CKR_OK) {
    setlasterror("hsmclient_findslotforlabel: An error occured calling C_OpenSession on the hsm PKCS11 driver.\n");
    return kHsmOpenSession;
  }
  rv = s.login(pin);
  // A wrong or unset PIN is not an error here. The slot counts as not holding the label, and
  // refused is set for the final hint.
  if (rv == CKR_PIN_INCORRECT || rv == CKR_USER_PIN_NOT_INITIALIZED) {
    refused = true;
    rv = s.close();
    if (rv != CKR_OK) {
      setlasterror("hsmclient_findslotforlabel: An error occured calling C_CloseSession on the hsm PKCS11 driver.\n");
      return kHsmCloseSession;
    }
    return kOk;
  }
  if (!loginaccepted(rv)) {
    setlasterror(
        "hsmclient_findslotforlabel: An error occured calling C_Login on the hsm PKCS11 driver. Is your "
        "password correct ?\n");
    return kHsmLogin;
  }
  // Only a login of our own is undone: when the token was logged in
  // already, another merchant session relies on it.
  bool ownlogin = rv == CKR_OK;
  // Logs out on any early return below while armed. It is disarmed before the explicit logout, so
  // the logout never runs twice.
  struct LogoutOnExit {
    const HsmDriver& d;
    CK_SESSION_HANDLE h;
    bool armed;
    ~LogoutOnExit() {
      if (armed) d.C_Logout(h);
    }
  } undo{d, s.handle, ownlogin};

  CK_ATTRIBUTE search[] = {
      {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
  };
  rv = d.C_FindObjectsInit(s.handle, search, 1);
  if (rv != CKR_OK) {
    setlasterror("hsmclient_findslotforlabel: An error occured calling C_FindObjectsInit on the hsm PKCS11 driver.\n");
    return kHsmFindObjectsInit;
  }
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  CK_ULONG count = 0;
  rv = d.C_FindObjects(s.handle, &object, 1, &count);
  // Final runs before the search result is checked, so the find operation is closed even when
  // C_FindObjects failed.
  CK_RV finalrv = d.C_FindObjectsFinal(s.handle);
  if (rv != CKR_OK) {
    setlasterror("hsmclient_findslotforlabel: An error occured calling C_FindObjects on the hsm PKCS11 driver.\n");
    return kHsmFindObjects;
  }
  rv = finalrv;
  if (rv != CKR_OK) {
    setlasterror("hsmclient_findslotforlabel: An error occured calling C_FindObjectsFinal on the hsm PKCS11 driver.\n");
    return kHsmFindObjectsFinal;
  }
  if (ownlogin) {
    undo.armed = false;
    rv = d.C_Logout(s.handle);
    if (rv != CKR_OK) {
      setlasterror("hsmclient_findslotforlabel: An error occured calling C_Logout on the hsm PKCS11 driver.\n");
      return kHsmLogin;
    }
  }
  rv = s.close();
  if (rv != CKR_OK) {
    setlasterror("hsmclient_findslotforlabel: An error occured calling C_CloseSession on the hsm PKCS11 driver.\n");
    return kHsmCloseSession;
  }
  // The search asks for one handle, so any match makes count 1.
  found = count >= 1;
  return kOk;
}

}  // namespace

int findslotforlabel(std::string_view pin, const std::string& label, uint64_t& slot, CK_RV* lastrv) {
  CK_RV rv = CKR_OK;
  int code = kHsmNoDriver;
  if (hsm_driverloaded()) {
    const HsmDriver& d = hsmdriver();
    std::vector<CK_SLOT_ID> slots;
    code = getslots(d, slots, rv);
    if (code == kOk) {
      bool refused = false;
      bool found = false;
      // The code starts as not found. Only a slot holding the label or a failing step changes it.
      code = kHsmNoLabel;
      for (CK_SLOT_ID candidate : slots) {
        int step = searchslot(d, candidate, pin, label, found, refused, rv);
        // Any failing step ends the walk, even though later slots might hold the label.
        if (step != kOk) {
          code = step;
          break;
        }
        if (found) {
          slot = candidate;
          code = kOk;
          break;
        }
      }
      if (code == kHsmNoLabel && refused) {
        setlasterror(
            "hsmclient_findslotforlabel: Did not find the object with the given label. The password may be "
            "wrong, check the PKCS#11 password.\n");
      }
    }
  }
  // This runs for every outcome. For skipped unusable tokens rv was reset to CKR_OK, so no name is
  // added for them.
  appendpkcs11errorcode(code, rv);
  if (lastrv != nullptr) *lastrv = rv;
  return code;
}

}  // namespace zmr
