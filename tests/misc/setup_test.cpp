/*
 * Tests the named mutexes, the object identifiers that start-up registers, and the core-dump limit
 * start-up sets. Lock calls answer 3004 for a name not exactly on the list, 3002 when the holder
 * takes its lock again, and 3003 when another thread releases it. NamedLock waits while another
 * thread holds the name.
 */
#include "store/setup.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "services/life/lifeops.h"

namespace zmr {
namespace {

TEST(NamedMutexes, ExactNamesOnly) {
  for (const char* name :
       {"sessionstore", "certtools", "hsm_client", "verifydata", "gettag", "assymetricdecrypt", "merchantreference"}) {
    EXPECT_EQ(aquiremutex(name), 0) << name;
    EXPECT_EQ(releasemutex(name), 0) << name;
  }
  // Case, a trailing space, the empty name and a prefix of a real name are all refused, so names
  // must match whole.
  for (const char* name : {"SessionStore", "sessionstore ", "", "verify"}) {
    EXPECT_EQ(aquiremutex(name), 3004) << name;
    EXPECT_EQ(releasemutex(name), 3004) << name;
  }
  EXPECT_EQ(aquiremutex(nullptr), 3004);
}

TEST(NamedMutexes, RelockAndForeignUnlockFailInsteadOfHanging) {
  ASSERT_EQ(aquiremutex("gettag"), 0);
  EXPECT_EQ(aquiremutex("gettag"), 3002);
  int foreign = -1;
  // The release from another thread fails and leaves the lock held, so the holder can still
  // release it afterwards.
  std::thread([&] { foreign = releasemutex("gettag"); }).join();
  EXPECT_EQ(foreign, 3003);
  EXPECT_EQ(releasemutex("gettag"), 0);
}

TEST(NamedMutexes, SecondTakerWaitsForTheHolder) {
  std::atomic<bool> taken{false};
  ASSERT_EQ(aquiremutex("certtools"), 0);
  std::thread other([&] {
    NamedLock lock("certtools");
    taken = lock.ok();
  });
  // While the main thread holds the lock, the other thread is still blocked inside NamedLock, so
  // taken stays false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken);
  EXPECT_EQ(releasemutex("certtools"), 0);
  other.join();
  EXPECT_TRUE(taken);
}

TEST(Setup, ObjectIdentifiersSurviveReinitialisation) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(initstructures(), 0);
    EXPECT_NE(NID_pkcs9_randomNonce, NID_undef);
    EXPECT_EQ(OBJ_txt2nid("ZMR Channel"), NID_pkcs9_randomNonce);
    EXPECT_EQ(OBJ_txt2nid("1.2.840.113549.1.9.25.3"), NID_pkcs9_randomNonce);
    EXPECT_EQ(OBJ_txt2nid("1.2.840.113549.1.9.16.2.19"), NID_pkcs9_signerInfo);
    EXPECT_EQ(OBJ_txt2nid("1.2.840.113549.1.9.16.2.47"), NID_pkcs9_signerInfoV2);
    // The identifier keeps its number across deinitstructures and a new initstructures, so it is
    // not registered a second time.
    int first = NID_pkcs9_randomNonce;
    ASSERT_EQ(deinitstructures(), 0);
    ASSERT_EQ(initstructures(), 0);
    EXPECT_EQ(NID_pkcs9_randomNonce, first);
    ASSERT_EQ(deinitstructures(), 0);
  }
}

TEST(Setup, CoreDumpsOffAfterStartUp) {
  ASSERT_EQ(initialize(nullptr), 0);
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &lim), 0);
  // Both limits are zero, so an unprivileged process cannot raise the soft limit again.
  EXPECT_EQ(lim.rlim_cur, 0u);
  EXPECT_EQ(lim.rlim_max, 0u);
  EXPECT_EQ(finalize(), 0);
}

}  // namespace
}  // namespace zmr
