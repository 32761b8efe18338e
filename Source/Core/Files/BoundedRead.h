#pragma once
// Reads of files that a user controls, run on reader threads and waited for within a bound of time.
//
// A read can stall for good: a FUSE file system whose server stops answering, a network file system
// whose server went away. A thread inside such a read can be neither interrupted nor joined, only left
// behind. So the caller hands the read to a reader thread and waits for it at most `boundTicks` of
// Platform::CurrentClock(); a read not finished by then is abandoned: the caller hears so at once and
// goes on, while the reader stays in the read until the file system answers, then drops the work and
// ends.
//
// The work therefore owns (or shares, through std::shared_ptr) everything it touches: it may still run
// after Run returned and after its Reader is gone. It never touches the caller's stack or the object that
// started it.
//
// Reads in flight in the process (running or abandoned) are at most kMaxReadsInFlight; a read asked for
// beyond that is refused at once without running, so stalled reads hold a few threads at most, however
// many files of a stalled file system are asked for.
//
// Cost: a thread per read running at once (kept idle for the next read, ended with its Reader), and for
// each read a hand-over of the work to that thread and back; each side first looks for the other's
// answer for up to 50 microseconds (yielding the processor) before it sleeps, which spares the two
// wake-ups when the read is short.
//
//   auto result = std::make_shared<Result>();
//   NTSTATUS status = reader.Run([result] { result->status = ReadTheFile(...); });
//   if (status == STATUS_SUCCESS) use result; else answer the file as unreadable.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "NtCompat/Status.h"

namespace BoundedRead {

inline constexpr std::size_t kMaxReadsInFlight = 8;

struct ReaderState;  // shared with the reader threads, which may outlive their Reader

class Reader {
 public:
  explicit Reader(std::uint64_t boundTicks);
  // Stops (below); never waits for a read.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Runs `work` on a reader thread and waits for it within the bound. Any thread may call it, several at
  // once. STATUS_SUCCESS: the work ran to its end, and what it wrote is visible to the caller.
  // STATUS_IO_TIMEOUT: it did not end within the bound and was abandoned. STATUS_CANCELLED: Stop came
  // first (the work may still run, abandoned). STATUS_INSUFFICIENT_RESOURCES: kMaxReadsInFlight reads are
  // in flight, or no thread could be started; the work did not run.
  NTSTATUS Run(std::function<void()> work);

  // Ends every wait in Run at once (abandoning its read) and refuses every later read; idle readers end.
  void Stop();

 private:
  std::uint64_t boundTicks_;
  std::shared_ptr<ReaderState> shared_;
};

// Reads in flight in the process now, abandoned ones included.
std::size_t ReadsInFlight();

}  // namespace BoundedRead
