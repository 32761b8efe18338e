#include "Source/Core/EventBus/RootTable.h"

#include "Source/Core/EventBus/ThrowContext.h"

namespace EventBus {

namespace {
// The calling thread's roots over every table, linked through `tableNext`, the latest first. A thread
// dispatches on more than one bus only when a receiver of one throws on another, so the list is short
// and its head is nearly always the root looked for.
thread_local ThrowContext* tRoots = nullptr;
}  // namespace

ThrowContext* RootTable::Find() const {
  for (ThrowContext* at = tRoots; at != nullptr; at = at->tableNext) {
    if (at->rootTable == this) return at;
  }
  return nullptr;
}

NTSTATUS RootTable::Insert(ThrowContext* root) {
  if (Find() != nullptr) return STATUS_INVALID_PARAMETER;
  root->rootTable = this;
  root->tableNext = tRoots;
  tRoots = root;
  return STATUS_SUCCESS;
}

void RootTable::Remove(ThrowContext* root) {
  for (ThrowContext** link = &tRoots; *link != nullptr; link = &(*link)->tableNext) {
    if (*link == root) {
      *link = root->tableNext;
      break;
    }
  }
  root->tableNext = nullptr;
}

}  // namespace EventBus
