#include "Source/Engine/Update/SensorUpdate.h"

#include "Source/Core/Error/ErrorManager.h"
#include "Source/Engine/Update/PkgUpdate.h"

#include <atomic>

namespace Actors::Update {
namespace {

std::atomic<int> g_updatesRunning{0};

}  // namespace

NTSTATUS SensorUpdateDownloaded(const DownloadState& state, const PerformUpdateFn& perform) {
  // A refused caller takes its count back, or no update could ever run again.
  if (g_updatesRunning.fetch_add(1) != 0) {
    g_updatesRunning.fetch_sub(1);
    return STATUS_TOO_LATE;
  }
  const DownloadEntry* package = nullptr;
  for (const DownloadEntry& entry : state.entries) {
    if ((entry.completionEventId & 0xFFFF) == kPkgDownloadCompleteBaseId) package = &entry;
  }
  NTSTATUS status = STATUS_NOT_FOUND;
  if (package != nullptr) {
    status = perform ? perform(package->fileName) : PerformUpdate(package->fileName);
    if (!NT_SUCCESS(status)) {
      Error::LogError(2, 11, "Error switching to new pkg: %x", static_cast<unsigned>(status));
    }
  }
  g_updatesRunning.fetch_sub(1);
  return status;
}

}  // namespace Actors::Update
