#include "Source/Core/Files/WholeFileDigest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "Source/Core/Identifiers/PlainHash.h"

namespace Files {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

bool StateOf(int descriptor, FileState* state) {
  struct stat info {};
  if (fstat(descriptor, &info) != 0 || info.st_size < 0) return false;
  state->size = static_cast<std::uint64_t>(info.st_size);
  state->modified = info.st_mtim.tv_sec * kNanosecondsPerSecond + info.st_mtim.tv_nsec;
  state->changed = info.st_ctim.tv_sec * kNanosecondsPerSecond + info.st_ctim.tv_nsec;
  return true;
}

ssize_t ReadAt(int descriptor, std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t got = pread(descriptor, buffer, size, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

NTSTATUS DigestWholeFile(int descriptor, std::uint64_t limit, const GiveUp& giveUp, WholeFileDigest* digest,
                         std::size_t headBytes) {
  FileState before;
  if (!StateOf(descriptor, &before)) return STATUS_UNSUCCESSFUL;
  if (before.size > limit) return STATUS_FILE_TOO_LARGE;
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kDigestBlockSize]);
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Never more than the size at the start is hashed, so the head never outgrows this reservation.
  std::vector<std::uint8_t> head;
  try {
    head.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(headBytes, before.size)));
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Crypto::PlainHash hash;
  NTSTATUS status = hash.Initialize(QvHashAlgorithmSha256);
  if (!NT_SUCCESS(status)) return status;

  // Block after block until the end, but never past the size the file had at the start: a byte beyond
  // it means the file grew (or its size said less than it holds, as a pseudo-file's does).
  std::uint64_t offset = 0;
  bool grown = false;
  for (;;) {
    if (giveUp && giveUp()) return STATUS_CANCELLED;
    const ssize_t got = ReadAt(descriptor, block.get(), kDigestBlockSize, offset);
    if (got < 0) return STATUS_UNSUCCESSFUL;
    if (got == 0) break;
    if (static_cast<std::uint64_t>(got) > before.size - offset) {
      grown = true;
      break;
    }
    status = hash.Update(block.get(), static_cast<std::size_t>(got));
    if (!NT_SUCCESS(status)) return status;
    const std::size_t toHead = std::min(headBytes - head.size(), static_cast<std::size_t>(got));
    head.insert(head.end(), block.get(), block.get() + toHead);
    offset += static_cast<std::uint64_t>(got);
  }
  FileState after;
  if (!StateOf(descriptor, &after)) return STATUS_UNSUCCESSFUL;
  if (after.size > limit) return STATUS_FILE_TOO_LARGE;
  if (grown || offset != before.size || after != before) return STATUS_FILE_INVALID;
  status = hash.FinalizeInto(digest->sha256.data());
  if (!NT_SUCCESS(status)) return status;
  digest->state = before;
  digest->head = std::move(head);
  return STATUS_SUCCESS;
}

}  // namespace Files
