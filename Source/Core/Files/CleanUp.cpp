#include "Source/Core/Files/CleanUp.h"

#include "Source/Core/Files/Directory.h"
#include "Source/Core/Files/FileIo.h"
#include "Source/Core/Files/QvPaths.h"
#include "Source/Core/Files/UnicodeStringList.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Strings/UnicodeString.h"

#include "NtCompat/FileTime.h"
#include "Platform/Clock/Clock.h"

namespace Utils {
namespace {

std::uint64_t NowAsFileTime() {
  timespec now = Platform::CurrentClock().WallTime();
  if (now.tv_sec < 0) return 0;
  return QvFileTimeFromPosix(static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec));
}

// Frees a pool block when the scope ends.
struct PoolString {
  UNICODE_STRING* string = nullptr;
  ~PoolString() { FreePool(string); }
};

}  // namespace

NTSTATUS CleanUpQuorvantineFiles(const UNICODE_STRING* prefix, const LIST_ENTRY* keepList, std::uint32_t ageSeconds) {
  PoolString base{GetQvAbsolutePath(nullptr, nullptr)};
  if (base.string == nullptr) return STATUS_UNSUCCESSFUL;
  QV_DIRECTORY_HANDLE directory = nullptr;
  NTSTATUS status = QvOpenDirectory(base.string, &directory);
  if (!NT_SUCCESS(status)) return status;

  const std::uint64_t now = NowAsFileTime();
  const std::uint64_t age = std::uint64_t{ageSeconds} * 10'000'000ULL;
  NTSTATUS result = STATUS_SUCCESS;
  for (;;) {
    PoolString name;
    status = QvReadNextDirectoryEntry(directory, &name.string);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    if (status == STATUS_OBJECT_NAME_INVALID) continue;
    if (!NT_SUCCESS(status)) {
      result = status;
      break;
    }
    if (prefix != nullptr && prefix->Length != 0 && !RtlPrefixUnicodeString(prefix, name.string, true)) continue;
    if (keepList != nullptr && UnicodeStringListContains(keepList, name.string, true)) continue;
    PoolString path{GetQvAbsolutePath(nullptr, name.string)};
    if (path.string == nullptr) {
      result = STATUS_UNSUCCESSFUL;
      break;
    }
    std::uint64_t modified = 0;
    status = QvGetFileTimes(path.string, nullptr, &modified, nullptr);
    if (!NT_SUCCESS(status)) {
      result = status;
      break;
    }
    std::uint64_t elapsed = now > modified ? now - modified : 0;
    if (elapsed >= age) {
      status = QvDeleteFile(path.string);
      if (!NT_SUCCESS(status)) result = status;
    }
  }
  QvCloseDirectory(directory);
  return result;
}

}  // namespace Utils
