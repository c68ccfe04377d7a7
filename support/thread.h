#ifndef BRAMLO_SUPPORT_THREAD_H
#define BRAMLO_SUPPORT_THREAD_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

/* Thin wrappers for POSIX mutexes, conditions and read-write locks, and a
 * registry of the threads started through thread_create.  The create and lock
 * operations take the caller's source line and file after the object; they
 * are for debugging and not used.  The wrappers return the platform call's
 * result (0 on success) and work whether or not the registry exists. */

typedef struct thread_mutex thread_mutex;
typedef thread_mutex thread_mutex_t;
struct thread_mutex {
  pthread_mutex_t sys_mutex;
};

typedef struct thread_cond thread_cond;
typedef thread_cond thread_cond_t;
struct thread_cond {
  pthread_mutex_t mutex; /* locked by the wait operations around the wait */
  pthread_cond_t condition;
};

typedef struct thread_rwlock thread_rwlock;
typedef thread_rwlock thread_rwlock_t;
struct thread_rwlock {
  pthread_rwlock_t sys_rwlock;
};

/* One registered thread. */
typedef struct thread_record thread_record;
typedef thread_record thread_record_t;
struct thread_record {
  int32_t id;     /* registry key; never reused */
  char* name;     /* owned */
  time_t created; /* time() when the record was made */
  char* file;     /* owned copy of the creator's source file */
  int line;       /* the creator's source line; 0 for the main thread */
  int detached;   /* 1 when created detached */
  pthread_t system_thread;
};

/* Handed from thread_create to the new thread, which frees it. */
typedef struct thread_start thread_start;
typedef thread_start thread_start_t;
struct thread_start {
  void* (*routine)(void* argument); /* its result is ignored */
  void* argument;
  thread_record* record;
};

int thread_mutex_init(thread_mutex* mutex);
int thread_mutex_create(thread_mutex* mutex, int line, const char* file);
int thread_mutex_destroy(thread_mutex* mutex);
int thread_mutex_lock(thread_mutex* mutex, int line, const char* file);
int thread_mutex_unlock(thread_mutex* mutex, int line, const char* file);
int thread_mutex_lock_raw(thread_mutex* mutex);
int thread_mutex_unlock_raw(thread_mutex* mutex);

/* A general-purpose lock, independent of everything else here. */
int thread_library_lock(void);
int thread_library_unlock(void);

int thread_cond_create(thread_cond* cond);
int thread_cond_destroy(thread_cond* cond);
/* Signal and broadcast do not take the condition's mutex. */
int thread_cond_signal(thread_cond* cond);
int thread_cond_broadcast(thread_cond* cond);
/* Wait under the condition's own mutex; the caller's predicate is not
 * protected by it.  The timed wait ends at the latest ms milliseconds after
 * the call; a time-out and a wake-up look alike. */
void thread_cond_wait(thread_cond* cond);
void thread_cond_timedwait(thread_cond* cond, int32_t ms);

int thread_rwlock_create(thread_rwlock* rwlock, int line, const char* file);
int thread_rwlock_destroy(thread_rwlock* rwlock);
int thread_rwlock_rlock(thread_rwlock* rwlock, int line, const char* file);
int thread_rwlock_wlock(thread_rwlock* rwlock, int line, const char* file);
int thread_rwlock_unlock(thread_rwlock* rwlock, int line, const char* file);

/* Sets up the registry and registers the calling thread as "Main Thread"
 * (id 0, file "main", line 0).  Run once, in the main thread, before any
 * other registry operation and while no other registered thread runs. */
void thread_initialize(void);
/* Frees the registry and every record left in it; does nothing when the
 * module is not initialised. */
void thread_shutdown(void);

/* Starts a thread running routine(argument) with a 512 KiB stack and nearly
 * every signal blocked; it registers itself before routine runs.  Returns its
 * record, or null with nothing allocated.  A detached thread frees its record
 * when its body returns or it calls thread_exit; do not use the pointer after
 * that.  A joinable thread's record lives until thread_join. */
thread_record* thread_create(const char* name, void* (*routine)(void*), void* argument,
                             int detached, int line, const char* file);
void* thread_start_routine(void* start);
void thread_join(thread_record* record);
void thread_exit(void* value) __attribute__((noreturn));
/* The caller's record, or null (no registry, or the caller has none). */
thread_record* thread_self(void);
/* The caller's record takes a copy of name; a caller without one is left alone. */
void thread_rename(const char* name);
/* select() with no descriptors for that many microseconds; its result.  A
 * signal ends the sleep early. */
int thread_sleep(uint32_t microseconds);

/* Block every signal but SIGKILL, SIGSEGV and SIGBUS; unblock SIGHUP,
 * SIGCHLD, SIGINT, SIGPIPE and SIGTERM.  Both act on the calling thread. */
void thread_block_signals(void);
void thread_catch_signals(void);

/* The registry's order (by id): 1, 0 or -1.  The argument is not used. */
int thread_compare(void* compare_arg, void* a, void* b);
/* Frees file, name and the record; returns 1. */
int thread_record_free(void* record);

#endif
