// The thread module: the registry, detached and joined threads, waits, locks and signals.
#include "support/thread.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "support/timing.h"

namespace {

// Exercises the thread module's registry, its joinable and detached threads, and its sleep, wait,
// lock and signal handling. The fixture builds the registry before each of its tests and shuts it
// down afterwards. Thread bodies get a state struct from the test's stack and report through its
// atomics, so a test first joins the thread, or waits until a detached one has gone, before that
// struct ends. Tests outside the fixture run without a registry or set one up themselves.
// Durations are differences of two readings of the monotonic clock in seconds.
double now_seconds() { return static_cast<double>(timing_monotonic_ns()) / 1e9; }

// Waits (bounded) until done is set.
bool wait_for(const std::atomic<bool>& done) {
  // thread_sleep takes microseconds, so 10000 turns of 1000 give up after roughly ten seconds, or
  // somewhat more.
  for (int i = 0; i < 10000 && !done; i++) thread_sleep(1000);
  return done;
}

// Waits (bounded) until the thread whose kernel id is tid has ended, then
// takes the registry lock (thread_self) after the one that thread took last:
// the fixture's thread_shutdown must not tear the registry down under a
// detached thread that is still leaving it.
bool wait_for_exit(pid_t tid) {
  // Linux keeps this directory for as long as the thread exists, so a failing stat means it has
  // ended. The caller must have seen a flag that the body sets after storing tid; a tid still at 0
  // would name no directory and count as ended at once.
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  struct stat st;
  bool gone = false;
  for (int i = 0; i < 10000 && !(gone = stat(task.c_str(), &st) != 0); i++) thread_sleep(1000);
  thread_self();
  return gone;
}

// Shared by a test and the thread running body. The pointer self is not atomic: it is written
// before started is set, so the test may read it only after seeing started.
struct body_state {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  thread_record* self = nullptr;
};

void* body(void* p) {
  auto* s = static_cast<body_state*>(p);
  s->tid = gettid();
  s->self = thread_self();
  // Renaming comes before started is set, so a test that has seen the flag can compare the name
  // without racing the change.
  thread_rename("renamed");
  s->started = true;
  wait_for(s->release);
  s->finished = true;
  return nullptr;
}

class ThreadTest : public testing::Test {
 protected:
  void SetUp() override { thread_initialize(); }
  void TearDown() override { thread_shutdown(); }
};

TEST_F(ThreadTest, TheMainThreadIsRegisteredFirst) {
  thread_record* self = thread_self();
  ASSERT_NE(nullptr, self);
  // Ids are never reused, so only the process's first registry starts at 0.
  EXPECT_GE(self->id, 0);
  EXPECT_STREQ("Main Thread", self->name);
  EXPECT_STREQ("main", self->file);
  EXPECT_EQ(0, self->line);
  EXPECT_EQ(0, self->detached);
  thread_rename("Boss");
  EXPECT_STREQ("Boss", thread_self()->name);
}

TEST_F(ThreadTest, JoinableThreadStaysRegisteredUntilJoined) {
  body_state s;
  thread_record* record = thread_create("worker", body, &s, 0, __LINE__, "thread_test");
  ASSERT_NE(nullptr, record);
  const int32_t main_id = thread_self()->id;
  // Ids are handed out in sequence: if the main thread has 0, the worker gets 1.
  EXPECT_EQ(main_id + 1, record->id);
  EXPECT_STREQ("thread_test", record->file);
  EXPECT_EQ(0, record->detached);
  ASSERT_TRUE(wait_for(s.started));
  EXPECT_EQ(record, s.self);
  EXPECT_STREQ("renamed", record->name);
  s.release = true;
  ASSERT_TRUE(wait_for(s.finished));
  thread_join(record);
  EXPECT_EQ(main_id, thread_self()->id);
  // Ids only grow.
  body_state t;
  // Released in advance, so this body runs straight through.
  t.release = true;
  thread_record* next = thread_create("next", body, &t, 0, __LINE__, "thread_test");
  ASSERT_NE(nullptr, next);
  // The joined worker's id is not given out again: with the main thread at 0 and the worker at 1,
  // this thread gets 2.
  EXPECT_EQ(main_id + 2, next->id);
  thread_join(next);
}

TEST_F(ThreadTest, DetachedThreadFreesItsRecordWhenItsBodyReturns) {
  body_state s;
  thread_record* record = thread_create("detached", body, &s, 1, __LINE__, "thread_test");
  ASSERT_NE(nullptr, record);
  const int32_t main_id = thread_self()->id;
  EXPECT_EQ(main_id + 1, record->id);  // the body waits, so the record lives
  EXPECT_EQ(1, record->detached);
  // The record may be freed any time after this, so every check that reads it stands above.
  s.release = true;
  ASSERT_TRUE(wait_for(s.finished));
  // From here on the thread frees its own record (the sanitizer build would
  // report a second free or a use after it); the main thread keeps its own.
  EXPECT_TRUE(wait_for_exit(s.tid));
  EXPECT_EQ(main_id, thread_self()->id);
}

struct exit_state {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ran{false};
};

void* exits_early(void* p) {
  auto* s = static_cast<exit_state*>(p);
  s->tid = gettid();
  s->ran = true;
  // Control does not come back from thread_exit, which is why no return statement follows.
  thread_exit(nullptr);
}

TEST_F(ThreadTest, ThreadExitEndsTheThread) {
  exit_state joined;
  thread_record* record = thread_create("exits", exits_early, &joined, 0, __LINE__, "thread_test");
  ASSERT_NE(nullptr, record);
  // Joining waits for the end of the thread, so ran can be checked at once. The detached thread
  // below has no join and needs the two bounded waits instead.
  thread_join(record);
  EXPECT_TRUE(joined.ran);
  exit_state detached;
  ASSERT_NE(nullptr, thread_create("exits", exits_early, &detached, 1, __LINE__, "t"));
  EXPECT_TRUE(wait_for(detached.ran));
  // The flag ran is set before thread_exit, so seeing it does not yet mean that the thread has
  // left the registry.
  EXPECT_TRUE(wait_for_exit(detached.tid));
}

TEST(ThreadModuleTest, WithoutTheRegistryThereAreNoRecords) {
  thread_shutdown();  // never initialised: nothing happens
  EXPECT_EQ(nullptr, thread_self());
  thread_rename("nobody");
  EXPECT_EQ(nullptr, thread_self());
  thread_initialize();
  thread_shutdown();
  thread_shutdown();
  EXPECT_EQ(nullptr, thread_self());
}

TEST(ThreadModuleTest, SleepsAndTimedWaits) {
  double start = now_seconds();
  EXPECT_EQ(0, thread_sleep(0));
  EXPECT_LT(now_seconds() - start, 0.05);
  start = now_seconds();
  // The argument is 150000 microseconds, or 0.15 s; the lower bound leaves one millisecond for
  // rounding.
  thread_sleep(150000);
  EXPECT_GE(now_seconds() - start, 0.149);

  thread_cond cond;
  ASSERT_EQ(0, thread_cond_create(&cond));
  start = now_seconds();
  thread_cond_timedwait(&cond, 0);
  EXPECT_LT(now_seconds() - start, 0.05);
  start = now_seconds();
  // The timeout is in milliseconds. A start at 0.400 s past a full second gives 1.399 s, which
  // must become one more second and 399000000 ns. POSIX timed waits reject a nanosecond part of a
  // full second or more, and such a failed wait would return far below the lower bound.
  thread_cond_timedwait(&cond, 999);  // the nanoseconds almost surely carry
  double waited = now_seconds() - start;
  EXPECT_GE(waited, 0.95);
  EXPECT_LT(waited, 5.0);
  EXPECT_EQ(0, thread_cond_signal(&cond));
  EXPECT_EQ(0, thread_cond_broadcast(&cond));
  EXPECT_EQ(0, thread_cond_destroy(&cond));
}

TEST(ThreadModuleTest, LockWrappers) {
  thread_mutex mutex;
  ASSERT_EQ(0, thread_mutex_create(&mutex, __LINE__, __FILE__));
  EXPECT_EQ(0, thread_mutex_lock(&mutex, __LINE__, __FILE__));
  EXPECT_EQ(0, thread_mutex_unlock(&mutex, __LINE__, __FILE__));
  EXPECT_EQ(0, thread_mutex_destroy(&mutex));
  thread_rwlock rw;
  ASSERT_EQ(0, thread_rwlock_create(&rw, __LINE__, __FILE__));
  EXPECT_EQ(0, thread_rwlock_rlock(&rw, __LINE__, __FILE__));
  // Read locks are shared, so a second one succeeds while the first is held. Each needs its own
  // unlock before the write lock can be taken.
  EXPECT_EQ(0, thread_rwlock_rlock(&rw, __LINE__, __FILE__));
  EXPECT_EQ(0, thread_rwlock_unlock(&rw, __LINE__, __FILE__));
  EXPECT_EQ(0, thread_rwlock_unlock(&rw, __LINE__, __FILE__));
  EXPECT_EQ(0, thread_rwlock_wlock(&rw, __LINE__, __FILE__));
  EXPECT_EQ(0, thread_rwlock_unlock(&rw, __LINE__, __FILE__));
  EXPECT_EQ(0, thread_rwlock_destroy(&rw));
  EXPECT_EQ(0, thread_library_lock());
  EXPECT_EQ(0, thread_library_unlock());
}

void* reports_mask(void* p) {
  sigset_t* mask = static_cast<sigset_t*>(p);
  // With a null new set the call changes nothing and only stores the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, mask);
  return nullptr;
}

TEST_F(ThreadTest, NewThreadsBlockNearlyEverySignal) {
  sigset_t mask;
  // Starting from an empty set, the SIGINT and SIGTERM checks can pass only if the thread really
  // filled in its mask.
  sigemptyset(&mask);
  thread_record* record = thread_create("mask", reports_mask, &mask, 0, __LINE__, "t");
  ASSERT_NE(nullptr, record);
  thread_join(record);
  EXPECT_EQ(1, sigismember(&mask, SIGINT));
  EXPECT_EQ(1, sigismember(&mask, SIGTERM));
  EXPECT_EQ(0, sigismember(&mask, SIGSEGV));
  EXPECT_EQ(0, sigismember(&mask, SIGBUS));
  sigset_t own;
  pthread_sigmask(SIG_SETMASK, nullptr, &own);
  EXPECT_EQ(0, sigismember(&own, SIGINT));  // unblocked by thread_initialize
}

TEST(ThreadModuleTest, RegistryOrder) {
  thread_record a = {}, b = {};
  a.id = 3;
  b.id = -2;
  // The result must be exactly 1, -1 or 0: returning the difference of the ids, here 3 - (-2) = 5,
  // would fail.
  EXPECT_EQ(1, thread_compare(nullptr, &a, &b));
  EXPECT_EQ(-1, thread_compare(nullptr, &b, &a));
  EXPECT_EQ(0, thread_compare(nullptr, &a, &a));
}

}  // namespace
