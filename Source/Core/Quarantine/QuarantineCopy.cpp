#include "Source/Core/Quarantine/QuarantineCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Sync/Thread.h"

namespace {

using namespace QuarantineDetail;

constexpr std::size_t kSlots = QuarantineCopier::kSlots;
constexpr std::size_t kSlotBytes = QuarantineCopier::kSlotBytes;
// Written bytes are handed to the disk every so often, so the flush before the original (or the copy)
// is deleted finds most of them already written.
constexpr std::uint64_t kWritebackWindow = 2u << 20;

// One copy's state shared by the writer (the calling thread), the reader and the write-back thread.
// Slot k % kSlots holds the k-th piece of the stream once `filled` > k, until `emptied` > k.
struct Stream {
  Stream(int from, int to, std::uint64_t bytes, off64_t start, std::uint8_t* const* buffers, Crypto::PlainHash* hash)
      : source(from), target(to), size(bytes), targetStart(start), slots(buffers), digest(hash) {}

  const int source;
  const int target;
  const std::uint64_t size;
  const off64_t targetStart;  // where the stream begins in the target (write-back ranges)
  std::uint8_t* const* const slots;
  // Only the one thread that reads (the reader, or the writer without one) touches it.
  Crypto::PlainHash* const digest;

  std::size_t length[kSlots] = {};
  NTSTATUS status[kSlots] = {};
  std::uint16_t detail[kSlots] = {};

  std::mutex lock;
  std::condition_variable toWriter;     // a slot was filled
  std::condition_variable toReader;     // a slot was emptied, or stop
  std::condition_variable toWriteback;  // more was written, or stop
  std::uint64_t filled = 0;
  std::uint64_t emptied = 0;
  std::uint64_t written = 0;  // bytes
  bool stop = false;          // the writer is done, whatever the outcome: no more reads or write-back
};

// Reads the k-th piece (starting at byte `offset` of the stream) into its slot, one encoding chunk at
// a time as the single-buffer copy did: a failure keeps the chunks read before it, which the writer
// writes before it reports the failure, so the first failure in stream order decides. False when a
// read failed, which ends the reading.
bool FillSlot(Stream* s, std::uint64_t k, std::uint64_t offset) {
  const std::size_t i = k % kSlots;
  const std::uint64_t left = s->size - offset;
  const std::size_t n = left < kSlotBytes ? static_cast<std::size_t>(left) : kSlotBytes;
  std::uint16_t detail = 0;
  NTSTATUS status = STATUS_SUCCESS;
  std::size_t good = 0;
  while (good < n) {
    const std::size_t chunk = n - good < kQuarantineChunkSize ? n - good : kQuarantineChunkSize;
    if (!NT_SUCCESS(status = QuarantineReadChunk(s->source, s->slots[i] + good, chunk, &detail, s->digest))) break;
    good += chunk;
  }
  {
    std::lock_guard guard(s->lock);
    s->length[i] = good;
    s->status[i] = status;
    s->detail[i] = detail;
    s->filled = k + 1;
  }
  s->toWriter.notify_one();
  return NT_SUCCESS(status);
}

// Writes `n` bytes one encoding chunk at a time: a chunk that takes nothing is `notWritten`, one that
// takes part of its bytes `writtenShort`, whatever the chunks before it took.
NTSTATUS WriteChunks(int target, const std::uint8_t* data, std::size_t n, std::uint16_t notWritten,
                     std::uint16_t writtenShort, std::uint16_t* detail) {
  for (std::size_t done = 0; done < n;) {
    const std::size_t chunk = n - done < kQuarantineChunkSize ? n - done : kQuarantineChunkSize;
    const ssize_t written = QuarantineWriteFully(target, data + done, chunk);
    if (written < 0) {
      *detail = notWritten;
      return STATUS_UNSUCCESSFUL;
    }
    if (static_cast<std::size_t>(written) != chunk) {
      *detail = writtenShort;
      return STATUS_QV_END_OF_FILE;
    }
    done += chunk;
  }
  return STATUS_SUCCESS;
}

void ReaderThread(void* argument) {
  auto* s = static_cast<Stream*>(argument);
  std::uint64_t offset = 0;
  for (std::uint64_t k = 0; offset < s->size; ++k) {
    {
      std::unique_lock guard(s->lock);
      s->toReader.wait(guard, [&] { return s->stop || k - s->emptied < kSlots; });
      if (s->stop) return;
    }
    if (!FillSlot(s, k, offset)) return;
    offset += kSlotBytes;
  }
}

void StartWrites(int target, off64_t from, std::uint64_t length) {
  // Best effort: the flush that follows the copy reports any write error.
  (void)sync_file_range(target, from, static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

void WritebackThread(void* argument) {
  auto* s = static_cast<Stream*>(argument);
  std::uint64_t started = 0;
  for (;;) {
    std::uint64_t upto = 0;
    {
      std::unique_lock guard(s->lock);
      s->toWriteback.wait(guard, [&] { return s->stop || s->written - started >= kWritebackWindow; });
      // At the end the flush that follows writes the rest.
      if (s->stop) return;
      upto = s->written;
    }
    StartWrites(s->target, s->targetStart + static_cast<off64_t>(started), upto - started);
    started = upto;
  }
}

// The writer's loop: takes the pieces in stream order and writes them. Without a reader thread it
// reads each piece itself first; without a write-back thread it starts the disk writes itself.
NTSTATUS WritePieces(Stream* s, bool reader, bool writeback, std::uint16_t notWritten, std::uint16_t writtenShort,
                     std::uint16_t* detail) {
  std::uint64_t offset = 0, started = 0;
  for (std::uint64_t k = 0; offset < s->size; ++k) {
    const std::size_t i = k % kSlots;
    if (reader) {
      std::unique_lock guard(s->lock);
      s->toWriter.wait(guard, [&] { return s->filled > k; });
    } else {
      (void)FillSlot(s, k, offset);
    }
    // The chunks read before a failed read go out first: a write failure among them comes first.
    const std::size_t n = s->length[i];
    if (NTSTATUS status = WriteChunks(s->target, s->slots[i], n, notWritten, writtenShort, detail);
        !NT_SUCCESS(status)) {
      return status;
    }
    if (!NT_SUCCESS(s->status[i])) {
      *detail = s->detail[i];
      return s->status[i];
    }
    offset += n;
    {
      std::lock_guard guard(s->lock);
      s->emptied = k + 1;
      s->written = offset;
    }
    s->toReader.notify_one();
    if (writeback) {
      s->toWriteback.notify_one();
    } else if (offset - started >= kWritebackWindow) {
      StartWrites(s->target, s->targetStart + static_cast<off64_t>(started), offset - started);
      started = offset;
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace

ssize_t QuarantineReadFully(int fd, std::uint8_t* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t QuarantineWriteFully(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done == 0 ? -1 : static_cast<ssize_t>(done);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

NTSTATUS QuarantineReadChunk(int source, std::uint8_t* buffer, std::size_t n, std::uint16_t* detail,
                             Crypto::PlainHash* digest) {
  const ssize_t got = QuarantineReadFully(source, buffer, n);
  if (got < 0) {
    *detail = kChunkNotRead;
    return STATUS_UNSUCCESSFUL;
  }
  if (static_cast<std::size_t>(got) != n) {
    *detail = kChunkReadShort;
    return STATUS_QV_END_OF_FILE;
  }
  if (digest != nullptr) {
    if (NTSTATUS status = digest->Update(buffer, n); !NT_SUCCESS(status)) {
      *detail = kChunkNotRead;
      return status;
    }
  }
  QuarantineXor(buffer, n);
  return STATUS_SUCCESS;
}

QuarantineCopier::QuarantineCopier() {
  for (std::uint8_t*& slot : slots_) {
    slot = new (std::nothrow) std::uint8_t[kSlotBytes];
    if (slot == nullptr) return;
  }
  ready_ = true;
}

QuarantineCopier::~QuarantineCopier() {
  for (std::uint8_t* slot : slots_) delete[] slot;
}

NTSTATUS QuarantineCopier::Copy(int source, int target, std::uint64_t size, std::uint16_t notWritten,
                                std::uint16_t writtenShort, std::uint16_t* detail, Crypto::PlainHash* digest) {
  if (!ready_) return STATUS_INSUFFICIENT_RESOURCES;
  if (size == 0) return STATUS_SUCCESS;
  const off64_t position = lseek64(target, 0, SEEK_CUR);
  Stream stream(source, target, size, position < 0 ? 0 : position, slots_, digest);
  // A file of one piece gains nothing from a second thread.
  const bool pieces = size > kSlotBytes;
  QV_THREAD reader = nullptr, writeback = nullptr;
  if (pieces && !NT_SUCCESS(QvCreateThread(&reader, nullptr, &ReaderThread, &stream))) reader = nullptr;
  if (pieces && !NT_SUCCESS(QvCreateThread(&writeback, nullptr, &WritebackThread, &stream))) writeback = nullptr;
  const NTSTATUS status =
      WritePieces(&stream, reader != nullptr, writeback != nullptr, notWritten, writtenShort, detail);
  {
    std::lock_guard guard(stream.lock);
    stream.stop = true;
  }
  stream.toReader.notify_one();
  stream.toWriteback.notify_one();
  QvWaitForExitThread(reader);
  QvWaitForExitThread(writeback);
  return status;
}
