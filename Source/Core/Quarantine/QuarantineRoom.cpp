#include "Source/Core/Quarantine/QuarantineRoom.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineFiles.h"
#include "Source/Core/Quarantine/QuarantineFormat.h"

namespace {

// The bytes users other than root may still write on the file system of `folder`; false with errno.
bool SpaceLeftToUsers(int folder, std::uint64_t* bytes) {
  struct statvfs space {};
  if (fstatvfs(folder, &space) != 0) return false;
  const std::uint64_t block = space.f_frsize != 0 ? space.f_frsize : space.f_bsize;
  const std::uint64_t blocks = space.f_bavail;
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  *bytes = block != 0 && blocks > kAll / block ? kAll : blocks * block;
  return true;
}

}  // namespace

NTSTATUS QuarantineRoomFor(int folder, std::uint64_t size, std::uint16_t* detail) {
  NTSTATUS status = STATUS_SUCCESS;
  std::uint64_t left = 0;
  if (size > kQuarantineLargestFile) {
    status = STATUS_QV_FILE_TOO_LARGE;
  } else if (!SpaceLeftToUsers(folder, &left)) {
    status = QuarantineFiles::StatusOf(errno);
  } else if (kQuarantineDataHeaderSize + size + kQuarantineSpaceReserve > left) {
    // No overflow on the left: the size is at most kQuarantineLargestFile.
    status = STATUS_QV_DISK_FULL;
  }
  if (!NT_SUCCESS(status)) *detail = QuarantineDetail::kDataFileNotCreated;
  return status;
}
