// The runtime's thread-start call on POSIX threads.
#include "platform/beginthread.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace {

// Carries routine and argument through the single pointer that pthread_create passes on. It lives
// on the heap because the caller may return before the new thread reads it.
struct start_record {
  void (*routine)(void*);
  void* argument;
};

// Frees the record before the call, so a routine that never returns, or ends its thread itself,
// does not leak it.
void* trampoline(void* p) {
  start_record start = *static_cast<start_record*>(p);
  delete static_cast<start_record*>(p);
  start.routine(start.argument);
  return nullptr;
}

// The stack size the platform accepts for a request: at least its minimum,
// in whole pages.
size_t stack_bytes(unsigned requested) {
  // sysconf answers -1 when it has no value, hence the tests for a positive result below.
  long minimum = sysconf(_SC_THREAD_STACK_MIN);
  long page = sysconf(_SC_PAGESIZE);
  size_t size = requested;
  if (minimum > 0 && size < static_cast<size_t>(minimum)) size = static_cast<size_t>(minimum);
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
  size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
  // Rounds up to whole pages: with 4096-byte pages, 20000 becomes 20480.
  return (size + unit - 1) / unit * unit;
}

std::atomic<int> next_thread_number{1};

}  // namespace

int _beginthread(void (*routine)(void* argument), unsigned stack_size, void* argument) {
  if (routine == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto* start = new (std::nothrow) start_record{routine, argument};
  if (start == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, stack_bytes(stack_size));
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
  }
  // The new thread owns the record only once it has started. The pthread calls return their error
  // code instead of setting errno.
  if (rc != 0) {
    delete start;
    errno = rc;
    return -1;
  }
  int number = next_thread_number.fetch_add(1);
  // Thread numbers stay positive when the counter wraps.
  return number > 0 ? number : 1;
}
