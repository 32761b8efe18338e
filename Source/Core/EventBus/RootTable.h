#pragma once
// The roots of the threads that are dispatching on one bus. Only a thread's own throws insert, find
// and remove its root, and no thread ever looks up another's, so each thread keeps its roots (one per
// bus it is dispatching on, innermost first) in a list of its own: a throw pays no lock and no shared
// cache line for them. Every throw looks its root up, so the look-ups are inline.

#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/EventBus/ThrowContext.h"

namespace EventBus {

namespace RootList {
// The calling thread's roots over every table, linked through `tableNext`, the latest first. A thread
// dispatches on more than one bus only when a receiver of one throws on another, so the list is short
// and its head is nearly always the root looked for.
inline thread_local ThrowContext* tRoots = nullptr;
}  // namespace RootList

class RootTable {
 public:
  RootTable() = default;
  ~RootTable() = default;
  RootTable(const RootTable&) = delete;
  RootTable& operator=(const RootTable&) = delete;

  // The calling thread's root on this table, or null.
  ThrowContext* Find() const {
    for (ThrowContext* at = RootList::tRoots; at != nullptr; at = at->tableNext) {
      if (at->rootTable == this) return at;
    }
    return nullptr;
  }

  // Insert and Remove run on the root's own thread. STATUS_INVALID_PARAMETER when the thread already
  // has a root on this table.
  NTSTATUS Insert(ThrowContext* root) {
    if (Find() != nullptr) return STATUS_INVALID_PARAMETER;
    InsertAbsent(root);
    return STATUS_SUCCESS;
  }

  // Insert for a caller that has just found no root of this thread on the table (a throw with no root
  // becomes the root): spares the second look-up.
  void InsertAbsent(ThrowContext* root) {
    root->rootTable = this;
    root->tableNext = RootList::tRoots;
    RootList::tRoots = root;
  }

  void Remove(ThrowContext* root) {
    // A root ends before any root the thread inserted after it (they are nested inside its dispatch):
    // it is nearly always the head.
    if (RootList::tRoots == root) {
      RootList::tRoots = root->tableNext;
      return;
    }
    for (ThrowContext** link = &RootList::tRoots; *link != nullptr; link = &(*link)->tableNext) {
      if (*link == root) {
        *link = root->tableNext;
        return;
      }
    }
  }
};

}  // namespace EventBus
