#include "store/threadstore.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <openssl/err.h>
#include <pthread.h>
#include <zmr/zmr.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/sessionstore.h"
#include "support/storesession.h"

namespace zmr {
namespace {

struct ThreadStore : ::testing::Test {
  // Each test starts and ends with an empty recent error, so that the suite
  // also runs in one process.
  void SetUp() override {
    std::optional<std::string> discarded;
    getlasterror(discarded);
    session = zmrtest::openStoreSession();
    other = zmrtest::openStoreSession();
    mine = zmrtest::sessionState(session);
    theirs = zmrtest::sessionState(other);
  }
  void TearDown() override {
    removeallinfoitems(*mine);
    mine.reset();
    theirs.reset();
    freeSessions();
    std::optional<std::string> discarded;
    getlasterror(discarded);
  }
  int session = -1, other = -1;
  SessionRef mine, theirs;
};

TEST_F(ThreadStore, LookupsIgnoreCaseAndLeaveTheItem) {
  ASSERT_EQ(pushinfoitem(*mine, "TransactionId", "first"), 0);
  ASSERT_EQ(pushinfoitem(*mine, "TRANSACTIONID", "second"), 0);
  std::string v;
  EXPECT_EQ(popinfoitem(*mine, "transactionid", v), 0);
  EXPECT_EQ(v, "first");
  EXPECT_EQ(popinfoitem(*theirs, "TransactionID", v), 0);  // any open session
  EXPECT_EQ(v, "first");
  EXPECT_EQ(popinfoitem(*mine, "transaction", v), 2022);
  EXPECT_EQ(popinfoitem(*mine, "", v), 2022);
}

TEST_F(ThreadStore, FiveHundredItemsAtMost) {
  for (int i = 0; i < kMaxInfoItems; ++i) ASSERT_EQ(pushinfoitem(*mine, "k" + std::to_string(i), "v"), 0);
  EXPECT_EQ(pushinfoitem(*mine, "one-too-many", "v"), 2023);
  std::string v;
  EXPECT_EQ(popinfoitem(*mine, "k499", v), 0);
  EXPECT_EQ(removeallinfoitems(*mine), 0);
  EXPECT_EQ(popinfoitem(*mine, "k0", v), 2022);
  EXPECT_EQ(pushinfoitem(*mine, "again", "v"), 0);
}

TEST_F(ThreadStore, WildcardsCountAndPickInPushOrder) {
  int count = -1;
  EXPECT_EQ(wildcard_countinfoitems(*mine, "c_", &count), 2022);
  EXPECT_EQ(count, 0);
  pushinfoitem(*mine, "c_one", "1");
  pushinfoitem(*mine, "C_Two", "2");
  pushinfoitem(*mine, "abc_three", "3");
  pushinfoitem(*mine, "four", "4");
  EXPECT_EQ(wildcard_countinfoitems(*mine, "C_", &count), 2022);
  EXPECT_EQ(count, 3);
  std::string key, value;
  EXPECT_EQ(wildcard_popinfoitem(*mine, "c_", 1, key, value), 0);
  EXPECT_EQ(key, "c_two");
  EXPECT_EQ(value, "2");
  EXPECT_EQ(wildcard_popinfoitem(*mine, "c_", 3, key, value), 2022);
  EXPECT_EQ(wildcard_popinfoitem(*mine, "c_", -1, key, value), 2022);
}

// A call holds its session: the thread's items stay its own after the
// number closed, and only the exported functions answer 2009 for it.
TEST_F(ThreadStore, AHeldSessionKeepsItsItemsWhenTheNumberCloses) {
  std::string v, key;
  int count = -1;
  document* docs = nullptr;
  freesession(other);
  EXPECT_EQ(pushinfoitem(*theirs, "k", "v"), 0);
  EXPECT_EQ(popinfoitem(*theirs, "k", v), 0);
  EXPECT_EQ(v, "v");
  EXPECT_EQ(wildcard_countinfoitems(*theirs, "k", &count), 2022);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(wildcard_popinfoitem(*theirs, "k", 0, key, v), 0);
  EXPECT_EQ(getdocuments(*theirs, &docs), 0);
  EXPECT_EQ(removeallinfoitems(*theirs), 0);
  char* out = nullptr;
  EXPECT_EQ(zmr_setinfoitem(other, "k", "v"), 2009);
  EXPECT_EQ(zmr_getinfoitem(other, "k", &out), 2009);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(zmr_removeinfoitems(other), 2009);
}

TEST_F(ThreadStore, ItemsAndErrorsBelongToTheirThread) {
  pushinfoitem(*mine, "mine", "main");
  setlasterror("main line\n");
  std::string seen = "unset";
  std::optional<std::string> error = "unset";
  std::thread([&] {
    std::string v;
    seen = popinfoitem(*mine, "mine", v) == 2022 ? "none" : v;
    getlasterror(error);
  }).join();
  EXPECT_EQ(seen, "none");
  EXPECT_FALSE(error);
  std::string v;
  EXPECT_EQ(popinfoitem(*mine, "mine", v), 0);
  EXPECT_EQ(v, "main");
}

TEST_F(ThreadStore, ANewThreadNeverSeesWhatADeadOneLeft) {
  pthread_t firstid{}, secondid{};
  std::thread([&] {
    firstid = pthread_self();
    pushinfoitem(*mine, "left", "behind");
    document* d;
    getdocuments(*mine, &d);
    d->content = "doc";
    setlasterror("left behind\n");
  }).join();  // exits without removing anything
  std::string v = "unset";
  int code = 0;
  std::optional<std::string> error;
  document* head = nullptr;
  std::thread([&] {
    secondid = pthread_self();
    code = popinfoitem(*mine, "left", v);
    getlasterror(error);
    getdocuments(*mine, &head);
    v = head->content.value_or("");
  }).join();
  EXPECT_EQ(code, 2022);
  EXPECT_FALSE(error);
  EXPECT_EQ(v, "");
  // glibc reuses the id at once; the test means most when it does.
  if (pthread_equal(firstid, secondid)) SUCCEED() << "thread id was reused";
}

TEST_F(ThreadStore, RecentErrorAccumulatesAndIsTakenOnce) {
  setlasterror("first\n");
  setlasterror("second\n");  // any number: the text of a failed opening stays readable
  ERR_put_error(ERR_LIB_USER, 0, 1, __FILE__, __LINE__);
  std::optional<std::string> text;
  EXPECT_EQ(getlasterror(text), 0);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "first\nsecond\n");
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(getlasterror(text), 0);
  EXPECT_FALSE(text);
}

TEST_F(ThreadStore, DocumentListHeadIsCreatedOnceAndFreedWithTheItems) {
  document* head = nullptr;
  ASSERT_EQ(getdocuments(*mine, &head), 0);
  ASSERT_NE(head, nullptr);
  EXPECT_FALSE(head->content);
  document* again = nullptr;
  EXPECT_EQ(getdocuments(*theirs, &again), 0);
  EXPECT_EQ(head, again);
  // A long list must be freed without deep recursion.
  document* tail = head;
  for (int i = 0; i < 200000; ++i) {
    tail->next = std::make_unique<document>();
    tail = tail->next.get();
  }
  EXPECT_EQ(removeallinfoitems(*mine), 0);
  ASSERT_EQ(getdocuments(*mine, &head), 0);
  EXPECT_EQ(head->next, nullptr);
}

// Threads that end while their exit destructors still call the library:
// every store, made early or late, is released and its slots counted back.
int exitSession = -1;
pthread_key_t rearmingKey, onceKey;
std::atomic<int> badCodes{0};

void expectCode(int got, int want) {
  if (got != want) ++badCodes;
}

void useStore() {
  expectCode(zmr_setinfoitem(exitSession, "round", "r"), 0);
  expectCode(zmr_adddocumenttext(exitSession, "text", "round"), 0);
  char* value = nullptr;
  expectCode(zmr_getinfoitem(exitSession, "absent", &value), 2022);  // leaves a recent error
}

// Both keys are made after the library's, so their destructors run after
// the library's own in each round; the re-arming one also in the last
// round, after the thread's store was freed.
void rearmingDestructor(void* arg) {
  auto* rounds = static_cast<int*>(arg);
  useStore();
  if (++*rounds < PTHREAD_DESTRUCTOR_ITERATIONS) pthread_setspecific(rearmingKey, arg);
}

void onceDestructor(void* arg) {
  useStore();
  ++*static_cast<int*>(arg);
}

// Not among the concurrency tests: the thread sanitizer ends a thread's
// own state at the start of the last destructor round, before the
// destructors that this test runs there.
TEST(ThreadStoreExit, StoresMadeByExitDestructorsAreReleasedAndUncounted) {
  exitSession = zmrtest::openStoreSession();
  setlasterror("makes the library's key\n");
  std::optional<std::string> discarded;
  getlasterror(discarded);
  ASSERT_EQ(pthread_key_create(&rearmingKey, rearmingDestructor), 0);
  ASSERT_EQ(pthread_key_create(&onceKey, onceDestructor), 0);
  ThreadSlotCounts before = threadslotcounts();

  constexpr int kThreads = 8;
  std::vector<int> rounds(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (t % 2 == 0) {
        expectCode(zmr_setinfoitem(exitSession, "item", "value"), 0);
        setlasterror("unread\n");
        pthread_setspecific(rearmingKey, &rounds[t]);
      } else {
        pthread_setspecific(onceKey, &rounds[t]);  // its first call comes from the destructor
      }
    });
  }
  for (std::thread& t : threads) t.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(rounds[t], t % 2 == 0 ? PTHREAD_DESTRUCTOR_ITERATIONS : 1);
  EXPECT_EQ(badCodes.load(), 0);
  ThreadSlotCounts after = threadslotcounts();
  EXPECT_EQ(after.info, before.info);
  EXPECT_EQ(after.error, before.error);
  pthread_key_delete(rearmingKey);
  pthread_key_delete(onceKey);
  freesession(exitSession);
}

}  // namespace
}  // namespace zmr
