#pragma once
// The storage manager's entry in the daemon's class table. Kept apart from StorageManager.h so that the
// class table needs none of the storage types.

#include "NtCompat/Status.h"

struct IComponent;

namespace StorageManager {

// The class refuses creation (STATUS_UNSUCCESSFUL): CreateStorageManager is the only constructor.
NTSTATUS CloneInstance(void* context, IComponent** out);

}  // namespace StorageManager
