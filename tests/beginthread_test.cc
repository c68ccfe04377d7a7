// The thread-start call: a detached thread with at least the stack asked for.
#include "platform/beginthread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Lives on the test's stack and is shared with the started thread, which fills the fields while
// holding the mutex.
struct observed {
  std::mutex mutex;
  std::condition_variable done;
  bool ran = false;
  void* argument = nullptr;
  size_t stack_size = 0;
  int detach_state = -1;
};

void routine(void* p) {
  auto* o = static_cast<observed*>(p);
  pthread_attr_t attr;
  size_t stack = 0;
  // These starting values fail the test's checks, so an attribute query that does not succeed
  // cannot pass unnoticed.
  int detach = -1;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_getdetachstate(&attr, &detach);
    pthread_attr_destroy(&attr);
  }
  // Held through notify_all, so the waiting test cannot leave wait_for and destroy the condition
  // variable before the notification has been made.
  std::lock_guard<std::mutex> lock(o->mutex);
  o->ran = true;
  o->argument = p;
  o->stack_size = stack;
  o->detach_state = detach;
  o->done.notify_all();
}

TEST(BeginThreadTest, RunsDetachedWithAtLeastTheStackAskedFor) {
  // 65535 is one byte short of 64 KiB, 1 lies below the system's minimum stack and 1048577 is one
  // byte over 1 MiB, so rounding down would show.
  for (unsigned size : {65535u, 1u, 1048577u}) {
    SCOPED_TRACE(size);
    observed o;
    int id = _beginthread(routine, size, &o);
    ASSERT_GT(id, 0);
    std::unique_lock<std::mutex> lock(o.mutex);
    // The predicate covers a thread that finished before the wait began: ran is already true and
    // no notification is needed.
    ASSERT_TRUE(o.done.wait_for(lock, std::chrono::seconds(10), [&] { return o.ran; }));
    EXPECT_EQ(&o, o.argument);
    EXPECT_GE(o.stack_size, static_cast<size_t>(size));
    EXPECT_GE(o.stack_size, static_cast<size_t>(PTHREAD_STACK_MIN));
    // Whole pages, except under ThreadSanitizer, whose own layout of a new
    // thread's stack leaves a size that is not.
    if (!kThreadSanitizer) {
      EXPECT_EQ(0u, o.stack_size % 4096);
    }
    EXPECT_EQ(PTHREAD_CREATE_DETACHED, o.detach_state);
  }
  errno = 0;
  EXPECT_EQ(-1, _beginthread(nullptr, 65535, nullptr));
  EXPECT_EQ(EINVAL, errno);
}

}  // namespace
