#pragma once
// The byte stream of a quarantine or a release: bytes read once from one file, each XOR 0x7E, written
// to another. Reading (and the XOR) runs on a reader thread while the calling thread writes what was
// read before, through a few fixed buffers; a third thread starts the disk writes of each written
// range, so the reads, the writes and the disk overlap and the flush that follows has little left.
// When a thread cannot be started its work is done inline, in the same order.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Identifiers/PlainHash.h"
#include "Source/Core/Quarantine/QuarantineFormat.h"

// Reads exactly `n` bytes from `source` into `buffer` and XORs them: a failed read gives detail 0x7001
// and STATUS_UNSUCCESSFUL, fewer bytes 0x7002 and STATUS_QV_END_OF_FILE. With a `digest`, the bytes
// read are added to it before the XOR (a digest that fails counts as a failed read).
NTSTATUS QuarantineReadChunk(int source, std::uint8_t* buffer, std::size_t n, std::uint16_t* detail,
                             Crypto::PlainHash* digest = nullptr);

// Reads until `size` bytes arrived, the end of the file (fewer), or an error (-1).
ssize_t QuarantineReadFully(int fd, std::uint8_t* buffer, std::size_t size);
// Writes until `size` bytes went out: fewer when a write stopped after some bytes, -1 when none did.
ssize_t QuarantineWriteFully(int fd, const std::uint8_t* data, std::size_t size);

class QuarantineCopier {
 public:
  // Bytes read or written by one call: eight encoding chunks (1 MiB), so that a 256 MiB file takes a
  // few hundred hand-overs between the threads rather than thousands.
  static constexpr std::size_t kSlotBytes = 8 * kQuarantineChunkSize;
  static constexpr std::size_t kSlots = 3;

  // Allocates the buffers; Ready() is false without memory.
  QuarantineCopier();
  ~QuarantineCopier();
  QuarantineCopier(const QuarantineCopier&) = delete;
  QuarantineCopier& operator=(const QuarantineCopier&) = delete;

  bool Ready() const { return ready_; }

  // Copies `size` bytes from `source`'s position to `target`'s position, each XOR 0x7E. The first
  // failure in stream order decides: a read as QuarantineReadChunk says, a failed write `notWritten`
  // (STATUS_UNSUCCESSFUL), a short one `writtenShort` (STATUS_QV_END_OF_FILE). With a started `digest`,
  // every byte read goes into it, in stream order, as it was read: the digest of what was copied,
  // without a second read. Every thread it started has ended when it returns, on every path.
  NTSTATUS Copy(int source, int target, std::uint64_t size, std::uint16_t notWritten, std::uint16_t writtenShort,
                std::uint16_t* detail, Crypto::PlainHash* digest = nullptr);

 private:
  std::uint8_t* slots_[kSlots] = {};
  bool ready_ = false;
};
