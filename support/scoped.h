#ifndef BRAMLO_SUPPORT_SCOPED_H
#define BRAMLO_SUPPORT_SCOPED_H

#include <memory>

/* Owners for a scope: a pointer released through the function that frees its
 * kind of object, and a lock held from construction to destruction. */

/* Calls Release on the pointer it is given; the result, if any, is dropped. */
template <auto Release>
struct release_with {
  template <typename T>
  void operator()(T* object) const {
    Release(object);
  }
};

/* A unique_ptr whose object is freed by Release, e.g.
 * owned_ptr<char, free> or owned_ptr<skrel_t, skrel_free>.  Like any
 * unique_ptr it never calls Release on NULL. */
template <typename T, auto Release>
using owned_ptr = std::unique_ptr<T, release_with<Release>>;

/* Holds a lock for its scope: Lock(Args...) at construction, Unlock(Args...)
 * at destruction.  Args are constants, such as the address of a module's
 * mutex: lock_scope<thread_mutex_lock_raw, thread_mutex_unlock_raw,
 * &registry_mutex>. */
template <auto Lock, auto Unlock, auto... Args>
class lock_scope {
 public:
  lock_scope() { Lock(Args...); }
  ~lock_scope() { Unlock(Args...); }
  lock_scope(const lock_scope&) = delete;
  lock_scope& operator=(const lock_scope&) = delete;
};

#endif
