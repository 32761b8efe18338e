#pragma once
// The roots of the threads that are dispatching on one bus. Only a thread's own throws insert, find
// and remove its root, and no thread ever looks up another's, so each thread keeps its roots (one per
// bus it is dispatching on, innermost first) in a list of its own: a throw pays no lock and no shared
// cache line for them.

#include <cstdint>

#include "NtCompat/Status.h"

namespace EventBus {

struct ThrowContext;

class RootTable {
 public:
  RootTable() = default;
  ~RootTable() = default;
  RootTable(const RootTable&) = delete;
  RootTable& operator=(const RootTable&) = delete;

  // The calling thread's root on this table, or null.
  ThrowContext* Find() const;
  // Insert and Remove run on the root's own thread. STATUS_INVALID_PARAMETER when the thread already
  // has a root on this table.
  NTSTATUS Insert(ThrowContext* root);
  void Remove(ThrowContext* root);
};

}  // namespace EventBus
