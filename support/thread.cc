// Mutex, condition and read-write-lock wrappers, and the registry of threads
// started through thread_create.
#include "support/thread.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include <new>

#include "support/avl.h"
#include "support/scoped.h"

namespace {

// Wraps pthread locks and conditions, and keeps an AVL tree of records, ordered by id, for the
// threads started here. thread_create fills a record and a start block and passes them to
// thread_start_routine, which enters the record in the tree, frees the block and runs the body.
// The record is freed by thread_join for a joinable thread, and after the body or in thread_exit
// for a detached one. registry_mutex guards the tree and the id counter, except in
// thread_initialize and thread_shutdown, which touch them without it.
constexpr size_t kThreadStackBytes = 524288;

// Both module mutexes can be taken before thread_initialize has run.
thread_mutex registry_mutex = {PTHREAD_MUTEX_INITIALIZER};
thread_mutex library_mutex = {PTHREAD_MUTEX_INITIALIZER};
// Null before thread_initialize and after thread_shutdown, so users of the tree check it under the
// lock.
avl_tree* registry = nullptr;  // thread_record*, by id
// Not reset by thread_shutdown, so ids go on rising after a second thread_initialize.
int32_t next_id = 0;
int initialized = 0;

using registry_lock = lock_scope<thread_mutex_lock_raw, thread_mutex_unlock_raw, &registry_mutex>;

// Removes and frees a record; the caller holds the registry mutex.
void unregister(thread_record* record) {
  if (registry != nullptr) avl_delete(registry, record, thread_record_free);
}

}  // namespace

int thread_mutex_init(thread_mutex* mutex) {
  return pthread_mutex_init(&mutex->sys_mutex, nullptr);
}

int thread_mutex_create(thread_mutex* mutex, int, const char*) { return thread_mutex_init(mutex); }

int thread_mutex_destroy(thread_mutex* mutex) { return pthread_mutex_destroy(&mutex->sys_mutex); }

int thread_mutex_lock(thread_mutex* mutex, int, const char*) {
  return pthread_mutex_lock(&mutex->sys_mutex);
}

int thread_mutex_unlock(thread_mutex* mutex, int, const char*) {
  return pthread_mutex_unlock(&mutex->sys_mutex);
}

// Takes the mutex alone, the form that lock_scope is given for registry_lock.
int thread_mutex_lock_raw(thread_mutex* mutex) { return pthread_mutex_lock(&mutex->sys_mutex); }

int thread_mutex_unlock_raw(thread_mutex* mutex) { return pthread_mutex_unlock(&mutex->sys_mutex); }

int thread_library_lock(void) { return thread_mutex_lock_raw(&library_mutex); }

int thread_library_unlock(void) { return thread_mutex_unlock_raw(&library_mutex); }

int thread_cond_create(thread_cond* cond) {
  int rc = pthread_cond_init(&cond->condition, nullptr);
  // Runs even if the condition could not be made; the first error is the one returned.
  int rc2 = pthread_mutex_init(&cond->mutex, nullptr);
  return rc != 0 ? rc : rc2;
}

int thread_cond_destroy(thread_cond* cond) {
  int rc = pthread_mutex_destroy(&cond->mutex);
  int rc2 = pthread_cond_destroy(&cond->condition);
  return rc != 0 ? rc : rc2;
}

int thread_cond_signal(thread_cond* cond) { return pthread_cond_signal(&cond->condition); }

int thread_cond_broadcast(thread_cond* cond) { return pthread_cond_broadcast(&cond->condition); }

void thread_cond_wait(thread_cond* cond) {
  pthread_mutex_lock(&cond->mutex);
  // May also return without a signal, as POSIX allows, so callers check their own predicate again
  // after it.
  pthread_cond_wait(&cond->condition, &cond->mutex);
  pthread_mutex_unlock(&cond->mutex);
}

void thread_cond_timedwait(thread_cond* cond, int32_t ms) {
  // A condition with default attributes measures its deadline on the
  // real-time clock.
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Keeps tv_nsec in 0 to 999999999, as the timed wait requires. With 1500 ms and a clock at
  // 700000000 ns, the sum is 1200000000, which becomes one more second and 200000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  } else if (deadline.tv_nsec < 0) {
    // Reached only for a negative ms, whose remainder is negative too: -1500 at 200000000 ns gives
    // -300000000, which becomes 700000000 with a second borrowed. The deadline is then in the past
    // and the wait times out at once.
    deadline.tv_sec -= 1;
    deadline.tv_nsec += 1000000000L;
  }
  pthread_mutex_lock(&cond->mutex);
  pthread_cond_timedwait(&cond->condition, &cond->mutex, &deadline);
  pthread_mutex_unlock(&cond->mutex);
}

int thread_rwlock_create(thread_rwlock* rwlock, int, const char*) {
  return pthread_rwlock_init(&rwlock->sys_rwlock, nullptr);
}

int thread_rwlock_destroy(thread_rwlock* rwlock) {
  return pthread_rwlock_destroy(&rwlock->sys_rwlock);
}

int thread_rwlock_rlock(thread_rwlock* rwlock, int, const char*) {
  return pthread_rwlock_rdlock(&rwlock->sys_rwlock);
}

int thread_rwlock_wlock(thread_rwlock* rwlock, int, const char*) {
  return pthread_rwlock_wrlock(&rwlock->sys_rwlock);
}

int thread_rwlock_unlock(thread_rwlock* rwlock, int, const char*) {
  return pthread_rwlock_unlock(&rwlock->sys_rwlock);
}

void thread_initialize(void) {
  thread_mutex_create(&registry_mutex, __LINE__, "thread");
  thread_mutex_create(&library_mutex, __LINE__, "thread");
  registry = avl_tree_new(thread_compare, nullptr);
  // Without a registry or a record for the main thread the module still
  // works, only without the records.
  thread_record* record = new (std::nothrow) thread_record();
  if (record != nullptr) {
    record->id = next_id++;
    record->line = 0;
    // Copied because thread_record_free passes file and name to free().
    record->file = strdup("main");
    record->system_thread = pthread_self();
    record->created = time(nullptr);
    record->name = strdup("Main Thread");
    record->detached = 0;
    if (registry == nullptr || avl_insert(registry, record) != 0) thread_record_free(record);
  }
  // Started threads block these signals, so they are left for this thread to take.
  thread_catch_signals();
  initialized = 1;
}

void thread_shutdown(void) {
  if (initialized != 1) return;
  thread_mutex_destroy(&library_mutex);
  thread_mutex_destroy(&registry_mutex);
  // Records still in the tree go with it, so pointers to them are dead from here on.
  avl_tree_free(registry, thread_record_free);
  registry = nullptr;
  // Back to the state before thread_initialize, in which both mutexes can
  // be taken; a destroyed mutex cannot.
  library_mutex = {PTHREAD_MUTEX_INITIALIZER};
  registry_mutex = {PTHREAD_MUTEX_INITIALIZER};
  initialized = 0;
}

thread_record* thread_create(const char* name, void* (*routine)(void*), void* argument,
                             int detached, int line, const char* file) {
  thread_record* record = new (std::nothrow) thread_record();
  thread_start* start = new (std::nothrow) thread_start();
  pthread_attr_t attr;
  // The attribute call stands last, so that on failure there is no attribute object to destroy.
  if (record == nullptr || start == nullptr || pthread_attr_init(&attr) != 0) {
    delete record;
    delete start;
    return nullptr;
  }
  record->line = line;
  record->file = file != nullptr ? strdup(file) : nullptr;
  {
    // Several threads may create at once; the scope ends before the slower work below.
    registry_lock lock;
    record->id = next_id++;
  }
  record->name = name != nullptr ? strdup(name) : nullptr;
  record->created = time(nullptr);
  start->routine = routine;
  start->argument = argument;
  start->record = record;
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  if (detached) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Must be set before the thread starts, since the new thread reads it to decide who frees the
    // record.
    record->detached = 1;
  }
  // The new thread may run to its end before this returns, so every other field is filled by now.
  // On success the start block belongs to that thread.
  int rc = pthread_create(&record->system_thread, &attr, thread_start_routine, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took over the block, and the record is not in the tree yet, so both are freed
    // directly.
    delete start;
    thread_record_free(record);
    return nullptr;
  }
  return record;
}

void* thread_start_routine(void* arg) {
  auto* start = static_cast<thread_start*>(arg);
  void* (*routine)(void*) = start->routine;
  void* argument = start->argument;
  thread_record* record = start->record;
  thread_block_signals();
  bool registered;
  {
    registry_lock lock;
    // The new thread can get here before pthread_create has stored the id for its creator, and
    // thread_self searches by this field.
    record->system_thread = pthread_self();
    // Without a registry (or memory for the node) the thread runs unregistered.
    registered = registry != nullptr && avl_insert(registry, record) == 0;
  }
  delete start;
  // A body that calls thread_exit never comes back here; thread_exit then does the clean-up for a
  // detached thread.
  routine(argument);
  if (record->detached) {
    registry_lock lock;
    if (registered)
      unregister(record);
    else
      thread_record_free(record);
  }
  return nullptr;
}

void thread_join(thread_record* record) {
  if (record == nullptr) return;
  // The new thread stores its own id in the record too, under the lock.
  pthread_t system_thread;
  {
    registry_lock lock;
    system_thread = record->system_thread;
  }
  // Waits without the registry lock, because the thread being joined may still need it to register
  // itself.
  pthread_join(system_thread, nullptr);
  registry_lock lock;
  if (registry == nullptr || avl_delete(registry, record, thread_record_free) != 0)
    thread_record_free(record);  // never registered: still ours to free
}

void thread_exit(void* value) {
  thread_record* record = thread_self();
  // thread_self returns only records found in the tree, so unregister can remove this one. A
  // joinable thread's record stays for thread_join.
  if (record != nullptr && record->detached) {
    registry_lock lock;
    unregister(record);
  }
  // thread_join discards the exit value, so value does not reach its caller.
  pthread_exit(value);
}

thread_record* thread_self(void) {
  pthread_t me = pthread_self();
  registry_lock lock;
  if (registry == nullptr) return nullptr;
  // The tree is ordered by id, not by system thread, so this is a walk over the nodes in order.
  for (avl_node* node = avl_get_first(registry); node != nullptr; node = avl_get_next(node)) {
    auto* record = static_cast<thread_record*>(node->key);
    if (pthread_equal(record->system_thread, me)) return record;
  }
  return nullptr;
}

void thread_rename(const char* name) {
  thread_record* record = thread_self();
  if (record == nullptr || name == nullptr) return;
  free(record->name);
  // If the copy fails the name is left null.
  record->name = strdup(name);
}

int thread_sleep(uint32_t microseconds) {
  struct timeval tv;
  // tv_usec has to stay below one million: 2500000 becomes 2 s and 500000 microseconds.
  tv.tv_sec = microseconds / 1000000;
  tv.tv_usec = microseconds % 1000000;
  return select(0, nullptr, nullptr, nullptr, &tv);
}

void thread_block_signals(void) {
  sigset_t set;
  sigfillset(&set);
  // SIGKILL cannot be blocked in any case; a SIGSEGV or SIGBUS raised by a fault while blocked has
  // undefined results.
  sigdelset(&set, SIGKILL);
  sigdelset(&set, SIGSEGV);
  sigdelset(&set, SIGBUS);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void thread_catch_signals(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGTERM);
  // Only takes these five out of the mask; other blocked signals stay blocked.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int thread_compare(void*, void* a, void* b) {
  int32_t x = static_cast<thread_record*>(a)->id;
  int32_t y = static_cast<thread_record*>(b)->id;
  // Compares rather than subtracts, since a difference of two int32_t values can overflow.
  return x > y ? 1 : (x == y ? 0 : -1);
}

int thread_record_free(void* p) {
  auto* record = static_cast<thread_record*>(p);
  // Null is accepted, and a null file or name is fine for free(), so partly filled records can be
  // passed.
  if (record == nullptr) return 1;
  free(record->file);
  free(record->name);
  delete record;
  return 1;
}
