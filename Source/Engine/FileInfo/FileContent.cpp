#include "Source/Engine/FileInfo/FileContent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace Actors::FileInfo {
namespace {

std::uint32_t LittleEndian32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// One positioned read, retried when a signal interrupts it; -1 on error.
ssize_t ReadAt(int descriptor, std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t got = pread(descriptor, buffer, size, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

NTSTATUS OpenForReading(const std::string& path, PathWalk::Fd* file, PathWalk::Fd* leased) {
  auto opened = PathWalk::OpenRegularFile(path, nullptr, leased);
  if (opened) {
    *file = std::move(*opened);
    return STATUS_SUCCESS;
  }
  return StatusOfFailedOpen(opened.error());
}

NTSTATUS StatusOfFailedOpen(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case EISDIR:
    case EINVAL:
      return STATUS_NOT_SUPPORTED;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS ReadAttributes(int descriptor, FileAttributes* attributes) {
  struct statx info {};
  if (statx(descriptor, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *attributes = FileAttributes{};
  attributes->device = makedev(info.stx_dev_major, info.stx_dev_minor);
  attributes->inode = info.stx_ino;
  attributes->size = info.stx_size;
  attributes->uid = info.stx_uid;
  attributes->gid = info.stx_gid;
  attributes->mode = info.stx_mode;
  attributes->accessTime = info.stx_atime.tv_sec;
  attributes->modifyTime = info.stx_mtime.tv_sec;
  attributes->changeTime = info.stx_ctime.tv_sec;
  if ((info.stx_mask & STATX_BTIME) != 0) attributes->birthTime = info.stx_btime.tv_sec;
  constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
  attributes->state.size = info.stx_size;
  attributes->state.modified = info.stx_mtime.tv_sec * kNanosecondsPerSecond + info.stx_mtime.tv_nsec;
  attributes->state.changed = info.stx_ctime.tv_sec * kNanosecondsPerSecond + info.stx_ctime.tv_nsec;
  return STATUS_SUCCESS;
}

NTSTATUS ReadHead(int descriptor, std::size_t limit, std::vector<std::uint8_t>* head) {
  head->assign(limit, 0);
  std::size_t have = 0;
  while (have < limit) {
    const ssize_t got = ReadAt(descriptor, head->data() + have, limit - have, have);
    if (got < 0) {
      head->clear();
      return STATUS_UNSUCCESSFUL;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  head->resize(have);
  return STATUS_SUCCESS;
}

bool IsScript(const std::uint8_t* head, std::size_t length) {
  return length >= 2 && head[0] == 0x23 && head[1] == 0x21;
}

bool IsExecutableBinary(const std::uint8_t* head, std::size_t length) {
  if (length < 28) return false;
  switch (LittleEndian32(head)) {
    case 0xFEEDFACE:
    case 0xFEEDFACF:
    case 0xCEFAEDFE:
    case 0xCFFAEDFE:
      return LittleEndian32(head + 12) == 2;
    case 0xCAFEBABE:
    case 0xBEBAFECA:
      return true;
    default:
      return false;
  }
}

}  // namespace Actors::FileInfo
