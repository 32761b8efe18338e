#pragma once
// Stand-in for the platform's unfair lock: a plain (non-recursive) POSIX mutex with the same calls.
// It needs no destruction, like the original: the default mutex holds no resources.

#include <pthread.h>

struct os_unfair_lock_s {
  pthread_mutex_t Mutex;
};
using os_unfair_lock = os_unfair_lock_s;
using os_unfair_lock_t = os_unfair_lock_s*;

#define OS_UNFAIR_LOCK_INIT (os_unfair_lock{PTHREAD_MUTEX_INITIALIZER})

inline void os_unfair_lock_lock(os_unfair_lock_t lock) { pthread_mutex_lock(&lock->Mutex); }
inline bool os_unfair_lock_trylock(os_unfair_lock_t lock) { return pthread_mutex_trylock(&lock->Mutex) == 0; }
inline void os_unfair_lock_unlock(os_unfair_lock_t lock) { pthread_mutex_unlock(&lock->Mutex); }
