#pragma once
// The process's registry root and the guard that every operation takes: the root must exist (else
// STATUS_STORE_NOT_STARTED), its rundown must be open (else STATUS_TOO_LATE), and the tree's mutex is
// held for the guard's life.

#include <atomic>
#include <mutex>
#include <string>

#include "NtCompat/Status.h"
#include "Source/Core/Registry/RegistryTree.h"
#include "Source/Core/Sync/Rundown.h"

namespace Registry {

struct Root {
  Tree tree;
  std::string path;  // UTF-8
};

extern std::atomic<Root*> g_StorageStore;
extern QV_RUNDOWN_REF g_StorageStoreRundown;

class StoreAccess {
 public:
  StoreAccess();
  ~StoreAccess();
  StoreAccess(const StoreAccess&) = delete;
  StoreAccess& operator=(const StoreAccess&) = delete;

  NTSTATUS Status() const { return status_; }
  Root& Get() const { return *root_; }

 private:
  Root* root_ = nullptr;
  NTSTATUS status_ = STATUS_STORE_NOT_STARTED;
};

// Writes the tree to the root's file (the temporary "<file>.tmp" held locked, fsync, rename; three
// tries). The caller holds the tree's mutex.
NTSTATUS FlushLocked(Root& root);

}  // namespace Registry
