#pragma once
// A cheap, never-zero identity of the calling thread, for recording which thread holds a lock
// exclusively or asked for a removal. Identities of threads that have ended may be reused.

#include <cstdint>

inline std::uintptr_t QvCurrentThreadId() {
  thread_local char marker;
  return reinterpret_cast<std::uintptr_t>(&marker);
}
