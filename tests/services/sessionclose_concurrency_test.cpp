// One merchant session closed and opened again, over and over, while other
// threads sign with it, decrypt client messages, describe it and set up
// client sessions through a slow proxy. Every call either runs on the
// session it began on, whole, or finds it closed (2009); a call that starts
// after a close has returned never meets the closed session. The reopened
// sessions alternate between two key files with different signing keys, so
// a signature made from a mix of two sessions would not verify.
//
// The closer's windows are short, so most runs never see a call start and
// end inside one. To make that common, run it as root with the closer's core
// frozen now and then (see CloserFreezer), many times, in the plain and the
// thread-sanitizer trees:
//   export ZMR_FREEZE_CLOSER=1 F='--gtest_filter=SessionCloseConcurrency.*'
//   for i in $(seq 200); do ./tests/test_services_concurrency "$F" || break; done
#include <gtest/gtest.h>
#include <zmr/zmr.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/apitest.h"
#include "support/keyfiles.h"
#include "support/pki.h"
#include "support/sdmstandin.h"
#include "support/standin.h"
#include "support/txscheme.h"
#include "support/verifiers.h"

namespace {

constexpr int kReopenings = 12;

struct Outcome {
  std::mutex mutex;
  std::vector<std::string> faults;
  void fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (faults.size() < 20) faults.push_back(what);
  }
};

// ZMR_FREEZE_CLOSER=1 (as root): the closer is pinned to its core, the
// calls are kept off it, and a real-time spinner takes that core for 20-80 us
// at random moments, so that calls often start and end while the closer
// stands between two steps. Off by default: it needs root and a free core.
class CloserFreezer {
 public:
  CloserFreezer() : on_(std::getenv("ZMR_FREEZE_CLOSER") != nullptr), core_(sched_getcpu()) {}
  ~CloserFreezer() {
    stop_.store(true);
    if (spinner_.joinable()) spinner_.join();
  }
  // Before the calls' threads start: they inherit every core but this one.
  bool keepoff() {
    if (!on_) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned c = 0; c < std::thread::hardware_concurrency(); ++c) {
      if (int(c) != core_) CPU_SET(c, &set);
    }
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
  }
  // Then the closer alone on its core, with the spinner.
  bool start() {
    if (!on_) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core_, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return false;
    std::atomic<int> started{0};  // 1 running, -1 refused
    spinner_ = std::thread([this, &started] {
      sched_param param{.sched_priority = 1};
      started.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? 1 : -1);
      std::minstd_rand random(std::random_device{}());
      while (!stop_.load()) {
        auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(20 + random() % 61);
        while (std::chrono::steady_clock::now() < end) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
      }
    });
    while (started.load() == 0) std::this_thread::yield();
    return started.load() == 1;
  }

 private:
  bool on_;
  int core_;
  std::atomic<bool> stop_{false};
  std::thread spinner_;
};

// The closer steps a counter three times a round: before closing, once the
// close has returned, once the reopening has returned. At 3p the session of
// opening p (key file p % 2) is published; at 3p+1 that one or none; at 3p+2
// none or that of opening p+1, never the closed one.
struct Steps {
  std::atomic<int> value{0};
  int now() const { return value.load(); }
  void step() { value.fetch_add(1); }
};

// What a call may have met between reading the steps before and after it:
// any session published in between, or none unless one stayed published
// throughout.
struct Met {
  bool none;
  bool keyfile[2];
};

Met mayhavemet(int before, int after) {
  auto opening = [](int step) { return step / 3 + (step % 3 == 2 ? 1 : 0); };
  Met met{!(before == after && before % 3 == 0), {false, false}};
  for (int p = opening(before); p <= opening(after) && p <= opening(before) + 1; ++p) met.keyfile[p % 2] = true;
  return met;
}

std::string between(int before, int after) {
  return "(steps " + std::to_string(before) + " to " + std::to_string(after) + ")";
}

TEST(SessionCloseConcurrency, CallsInFlightKeepTheirSessionWhole) {
  ASSERT_TRUE(zmrtest::devCentralKey(1)) << "the build has no development central keys (cmake/centralkeys.cmake)";
  zmrtest::ProxyStandin proxy;
  proxy.setStall(std::chrono::milliseconds(150));
  zmrtest::SdmSetup setup = zmrtest::makeSdmSetup(
      "sessionclose", 1, {{"sdmhttpproxyserver", "127.0.0.1"}, {"sdmhttpproxyport", std::to_string(proxy.port())}});
  const zmrtest::MerchantFiles& m = setup.merchant;

  // The second key file: the same authentication pair (client messages and
  // the stand-in's signature check hold for both), another signing key.
  zmrtest::TestPki other = m.pki;
  zmrtest::CertSpec sign = zmrtest::merchantSignSpec();
  sign.keyIndex = 15;
  other.merchantSign = zmrtest::makeCert(sign, &m.pki.ca);
  ASSERT_NE(EVP_PKEY_eq(other.merchantSign.key.get(), m.pki.merchantSign.key.get()), 1);
  const std::string otherkeyfile = m.dir + "/other.p12";
  ASSERT_TRUE(zmrtest::writeKeyFile(otherkeyfile, zmrtest::merchantKeyFile(other, m.password)));
  const std::string keyfiles[2] = {m.keyfile, otherkeyfile};
  X509* signers[2] = {m.pki.merchantSign.get(), other.merchantSign.get()};

  ASSERT_EQ(zmr_initialize(), 0);
  int session = -1;
  ASSERT_EQ(zmr_opensession(&session, keyfiles[0].c_str(), m.password.c_str(), m.properties.c_str(), nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr),
            0)
      << zmrtest::recentError();

  Steps steps;
  std::atomic<bool> done{false};
  std::atomic<int> ready{0};  // client set-up threads with their request options
  Outcome outcome;
  std::atomic<int> completed[4] = {};

  // A call's code: 0, or 2009 when it may have found the number closed.
  auto judge = [&](const char* what, int rc, int before, int after) {
    if (rc == 0 || (rc == 2009 && mayhavemet(before, after).none)) return rc == 0;
    outcome.fault(std::string(what) + " returned " + std::to_string(rc) + " " + between(before, after) + ": " +
                  zmrtest::recentError());
    return false;
  };

  CloserFreezer freezer;
  ASSERT_TRUE(freezer.keepoff());
  std::vector<std::thread> threads;
  // Signing: the PKCS#7 verifies under the certificate it names, which is
  // the signing certificate of a session the call may have met.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      const std::string data = "order " + std::to_string(t);
      while (!done.load()) {
        int before = steps.now();
        char* out = nullptr;
        int rc = zmr_signdata(session, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &out);
        int after = steps.now();
        std::string pkcs7 = zmrtest::take(out);
        if (!judge("zmr_signdata", rc, before, after)) continue;
        Met met = mayhavemet(before, after);
        int verifies = -1;
        for (int k = 0; k < 2; ++k) {
          if (zmrtest::pkcs7VerifiesWith(pkcs7, data, signers[k])) verifies = k;
        }
        if (verifies < 0 || !met.keyfile[verifies])
          outcome.fault("a signature of another session " + between(before, after) + ", verifying under " +
                        (verifies < 0 ? "neither key file" : "key file " + std::to_string(verifies)));
        ++completed[0];
      }
    });
  }
  // Decryption of client messages with the authentication key.
  threads.emplace_back([&] {
    while (!done.load()) {
      const std::string plain = "clientChallenge=abc&n=" + std::to_string(completed[1].load());
      zmrtest::tx::Envelope e =
          zmrtest::tx::clientRequest(m.pki.merchantAuth.key.get(), plain, "initAuth", std::nullopt);
      int before = steps.now();
      char *data = nullptr, *basekey = nullptr;
      int rc = zmr_decrypttransactiondata(session, e.encKey.c_str(), e.encData.c_str(), e.encAuth.c_str(), "initAuth",
                                          nullptr, &data, &basekey);
      int after = steps.now();
      std::string got = zmrtest::take(data);
      zmrtest::take(basekey);
      if (!judge("zmr_decrypttransactiondata", rc, before, after)) continue;
      if (got != plain) outcome.fault("a client message decrypted to other text");
      ++completed[1];
    }
  });
  // Descriptions: the signing certificate of one of the two key files.
  threads.emplace_back([&] {
    const std::string certs[2] = {zmrtest::toBase64(zmrtest::toDer(signers[0])),
                                  zmrtest::toBase64(zmrtest::toDer(signers[1]))};
    while (!done.load()) {
      int before = steps.now();
      sessionstoreinfo* info = nullptr;
      int rc = zmr_getsessionstoreinfo(session, &info);
      int after = steps.now();
      if (judge("zmr_getsessionstoreinfo", rc, before, after)) {
        std::string cert = info->signcertificate != nullptr ? info->signcertificate : "";
        Met met = mayhavemet(before, after);
        int of = cert == certs[0] ? 0 : cert == certs[1] ? 1 : -1;
        if (of < 0 || !met.keyfile[of])
          outcome.fault("a description of another session " + between(before, after) + ", with the certificate of " +
                        (of < 0 ? "neither key file" : "key file " + std::to_string(of)));
        ++completed[2];
      }
      std::ignore = zmr_freesessionstoreinfo(session, info);
    }
  });
  // Client session set-up: each post waits at the proxy, long enough for
  // the session to be closed and reopened meanwhile.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (const auto& [k, v] : zmrtest::initSessionItems()) {
        if (zmr_setinfoitem(session, k.c_str(), v.c_str()) != 0) outcome.fault("setinfoitem failed");
      }
      ++ready;
      while (!done.load()) {
        int before = steps.now();
        char *cdmuri = nullptr, *tid = nullptr, *cid = nullptr;
        int rc = zmr_initsession(session, &cdmuri, &tid, &cid);
        int after = steps.now();
        std::string gottid = zmrtest::take(tid);
        zmrtest::take(cdmuri);
        zmrtest::take(cid);
        if (!judge("zmr_initsession", rc, before, after)) continue;
        if (gottid != zmrtest::SdmStandin::kTid) outcome.fault("initsession handed out another tid: " + gottid);
        ++completed[3];
      }
    });
  }

  // The closer: closing never waits for the calls in flight, and the number
  // is free again at once.
  while (ready.load() < 2) std::this_thread::yield();
  if (!freezer.start()) outcome.fault("the freezer could not take the closer's core");
  for (int round = 1; round <= kReopenings; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    steps.step();
    int rc = zmr_closesession(session);
    if (rc != 0) outcome.fault("zmr_closesession returned " + std::to_string(rc));
    steps.step();
    int reopened = -1;
    rc = zmr_opensession(&reopened, keyfiles[round % 2].c_str(), m.password.c_str(), m.properties.c_str(), nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0 || reopened != session)
      outcome.fault("reopening gave " + std::to_string(rc) + " and number " + std::to_string(reopened));
    steps.step();
  }
  // Each kind of call has finished on a session that was closed under it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  done.store(true);
  for (auto& t : threads) t.join();

  for (const std::string& f : outcome.faults) ADD_FAILURE() << f;
  for (int k = 0; k < 4; ++k) EXPECT_GT(completed[k].load(), 0) << "call kind " << k << " never completed";
  EXPECT_EQ(zmr_closesession(session), 0);
  EXPECT_EQ(zmr_finalize(), 0);
}

}  // namespace
