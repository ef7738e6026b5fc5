/*
 * Holds the process-wide PKCS#11 driver: it loads the module with dlopen, resolves its entry
 * points, initialises and finalises it, and opens the per-call sessions that signing, decryption
 * and import use. hsm_loaddriver fills the single driver value and hsm_initialize marks it
 * initialised. unload resets it after a failed load, after a failed initialisation, or from
 * hsm_finalize. hsmdriver gives read-only access to it. opencallsession reads the slot and the PIN
 * from the merchant session and needs a loaded driver.
 */
#include "hsm/hsmdriver.h"

#include <dlfcn.h>

#include "hsm/hsmclient.h"
#include "misc/secret.h"
#include "misc/status.h"
#include "store/sessionstore.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

// Starts out with a null handle, not initialised, and every entry point null.
HsmDriver driver;

// Releases the library and clears every entry point, so that nothing later
// calls into an unloaded module.
void unload() {
  if (driver.handle != nullptr) dlclose(driver.handle);
  // Resetting the whole struct also clears initialised, so a later load starts from scratch.
  driver = HsmDriver{};
}

template <typename Fn>
bool resolve(Fn& slot, const char* name) {
  // When a symbol is missing, its entry point stays null and the call returns false.
  slot = reinterpret_cast<Fn>(dlsym(driver.handle, name));
  return slot != nullptr;
}

}  // namespace

const HsmDriver& hsmdriver() { return driver; }

bool hsm_driverloaded() { return driver.handle != nullptr; }

int hsm_loaddriver(const char* path) {
  // A driver still held (its finalisation failed) is not replaced behind
  // the back of whoever uses it.
  if (driver.handle != nullptr || path == nullptr) return kHsmLoad;
  driver.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (driver.handle == nullptr) return kHsmLoad;

  int code = kOk;
  // The chain stops at the first missing entry point. For a module that lacks only C_Sign, the
  // result is kHsmNoSign, and C_FindObjectsInit and the later entry points are never resolved;
  // unload then clears those already set.
  if (!resolve(driver.C_Initialize, "C_Initialize"))
    code = kHsmNoInitialize;
  else if (!resolve(driver.C_Finalize, "C_Finalize"))
    code = kHsmNoFinalize;
  else if (!resolve(driver.C_OpenSession, "C_OpenSession"))
    code = kHsmNoOpenSession;
  else if (!resolve(driver.C_Login, "C_Login"))
    code = kHsmNoLogin;
  else if (!resolve(driver.C_Logout, "C_Logout"))
    code = kHsmNoLogout;
  else if (!resolve(driver.C_CloseSession, "C_CloseSession"))
    code = kHsmNoCloseSession;
  else if (!resolve(driver.C_SignInit, "C_SignInit"))
    code = kHsmNoSignInit;
  else if (!resolve(driver.C_Sign, "C_Sign"))
    code = kHsmNoSign;
  else if (!resolve(driver.C_FindObjectsInit, "C_FindObjectsInit"))
    code = kHsmNoFindObjectsInit;
  else if (!resolve(driver.C_FindObjects, "C_FindObjects"))
    code = kHsmNoFindObjects;
  else if (!resolve(driver.C_FindObjectsFinal, "C_FindObjectsFinal"))
    code = kHsmNoFindObjectsFinal;
  else if (!resolve(driver.C_GetSlotList, "C_GetSlotList"))
    code = kHsmNoGetSlotList;
  else if (!resolve(driver.C_DecryptInit, "C_DecryptInit"))
    code = kHsmNoDecryptInit;
  else if (!resolve(driver.C_Decrypt, "C_Decrypt"))
    code = kHsmNoDecrypt;
  else if (!resolve(driver.C_CreateObject, "C_CreateObject"))
    code = kHsmNoCreateObject;
  if (code != kOk) unload();
  return code;
}

int hsm_initialize() {
  if (driver.handle == nullptr) return kHsmInitialize;
  // A second call does not call C_Initialize again.
  if (driver.initialised) return kOk;
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = nullptr;
  args.DestroyMutex = nullptr;
  args.LockMutex = nullptr;
  args.UnlockMutex = nullptr;
  // With the mutex callbacks null and this flag set, PKCS#11 lets the module use the operating
  // system's own locking, which the lock-free per-call sessions rely on.
  args.flags = CKF_OS_LOCKING_OK;
  args.pReserved = nullptr;
  CK_RV rv = driver.C_Initialize(&args);
  if (rv != CKR_OK) {
    // Also CKR_CRYPTOKI_ALREADY_INITIALIZED: the host owns that module's
    // life, so it is neither used nor finalised here.
    unload();
    return kHsmInitialize;
  }
  driver.initialised = true;
  return kOk;
}

int hsm_finalize() {
  // With no driver loaded there is nothing to finalise, so this counts as success.
  if (driver.handle == nullptr) return kOk;
  if (driver.initialised) {
    // On failure the driver stays loaded and initialised, so a later hsm_finalize can try again,
    // and hsm_loaddriver refuses a new module meanwhile.
    if (driver.C_Finalize(nullptr) != CKR_OK) return kHsmFinalize;
    driver.initialised = false;
  }
  unload();
  return kOk;
}

int opencallsession(const Session& state, ScopedP11Session& s, CK_FLAGS flags, const CallLines& lines, CK_RV& rv) {
  // Early failures make no driver call, so rv stays CKR_OK and no PKCS#11 name is appended for
  // them.
  rv = CKR_OK;
  if (driver.handle == nullptr) {
    setlasterror(lines.nodriver);
    return kHsmNoDriver;
  }
  uint64_t slot = 0;
  int code = getslotid(state, &slot);
  if (code != kOk) {
    setlasterror(lines.slot);
    return code;
  }
  rv = s.openon(slot, flags);
  if (rv != CKR_OK) {
    setlasterror(lines.open);
    return kHsmOpenSession;
  }
  SecretString pin;
  code = getpkcs11password(state, pin);
  if (code != kOk) {
    setlasterror("hsmclient::hsm_signdata: Unable to retrieve pkcs11password from sessionstore.\n");
    return code;
  }
  // Normally CKR_USER_ALREADY_LOGGED_IN: the merchant session's own
  // session keeps the token logged in.
  rv = s.login(pin.value);
  if (!loginaccepted(rv)) {
    setlasterror(
        "hsmclient::hsm_signdata: An error occured calling C_Login on the hsm PKCS11 driver. Is your "
        "password correct ?\n");
    return kHsmLogin;
  }
  // This drops an accepted CKR_USER_ALREADY_LOGGED_IN, so a later failure that is not a driver
  // call does not report it as the PKCS#11 error.
  rv = CKR_OK;
  return kOk;
}

}  // namespace zmr
