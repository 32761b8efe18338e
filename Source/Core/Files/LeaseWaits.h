#pragma once
// Opens of regular files that another process holds a write lease on.
//
// The owner of a file may take a write lease on it (F_SETLEASE) whenever nobody else has it open; an
// open for reading then waits until the holder gives the lease back or, once
// /proc/sys/fs/lease-break-time has passed (45 s by default), the kernel takes it away. While such an
// open waits the file counts as open for reading, so the holder cannot take the lease again; an open
// that does not wait (O_NONBLOCK, then again later) would let a holder who gives the lease back when
// asked and takes it again at once keep the file from the daemon for good.
//
// So PathWalk::OpenRegularFileAt answers a leased file at once (EWOULDBLOCK, with its checked O_PATH
// descriptor) and the waiting open is made here, on waiting threads of the process, never on a thread
// that other files wait for (a reader of BoundedRead, an actor's worker). A user who holds leases on
// many files may not use up what the files of others need: at most kMaxWaitingPerOwner opens wait for
// the files of one owner (a lease is taken by the file's owner, or by root), kMaxQueuedPerOwner more
// are queued behind them and one more is refused; at most kMaxWaiting wait in the process, the owners
// served in turn. The files on a file system that may stall (FUSE, a network share, one whose type
// cannot be told) all count as one owner's: there the owner is what a server says, and an open may wait
// on that server for good.
//
// If the system's lease-break-time is 0 the kernel never takes a lease away: an open then waits as long
// as its holder likes, holding one of its owner's waits and nobody else's.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "Source/Core/Files/PathWalk.h"

namespace Files {

struct LeaseClient;  // one LeaseWaits' state, shared with the waiting threads that may outlive it

class LeaseWaits {
 public:
  static constexpr std::size_t kMaxWaiting = 16;
  static constexpr std::size_t kMaxWaitingPerOwner = 2;
  static constexpr std::size_t kMaxQueuedPerOwner = 32;

  using Opened = std::expected<PathWalk::Fd, int>;
  // Gets the opened file and its attributes, or the errno of the open.
  using Done = std::function<void(Opened opened, const struct stat& info)>;

  LeaseWaits();
  // Stops (below); never waits for an open.
  ~LeaseWaits();
  LeaseWaits(const LeaseWaits&) = delete;
  LeaseWaits& operator=(const LeaseWaits&) = delete;

  // Opens the regular file `entry` (the O_PATH descriptor OpenRegularFileAt handed out as leased) for
  // reading on a waiting thread, waiting for its lease, and hands the result to `done` on that thread.
  // `done` should be short (queue the work it resumes) and never runs after Stop returned. Never waits:
  // the owner is the one the kernel holds, the file's file system is not asked. False, and `done` never
  // runs, when the file's owner already has kMaxQueuedPerOwner opens queued, its owner cannot be read,
  // or after Stop: the caller answers the file as one that cannot be opened.
  bool Open(PathWalk::Fd entry, Done done);

  // How OpenWithin counts its bound.
  enum class Bound {
    // From the call: the time the open is queued and its wait together.
    kWhole,
    // The open's own wait from when it begins (a waiting thread takes it), and before that its turn: a
    // queued open holds nothing open, so the holder of a file queued ahead may give its lease back and
    // take it again, and that file's wait, when it begins, takes a whole break time. An open queued
    // behind n opens of its owner (waiting or queued) waits its turn for n / kMaxWaitingPerOwner + 1
    // bounds: one for each kMaxWaitingPerOwner of them, whose waits each end within the break time on a
    // local file system, and one for a wait of the process to come free (owners served in turn).
    kEachWait,
  };

  // Open, waited for within `boundTicks` of Platform::CurrentClock(), counted as `bound` says: the
  // opened file, or EWOULDBLOCK (refused, as above), ETIMEDOUT (a bound passed first; the open is
  // abandoned and its file closed when it ends), ECANCELED (Stop came first, queued or waiting) or the
  // errno of the open.
  Opened OpenWithin(PathWalk::Fd entry, std::uint64_t boundTicks, struct stat* info, Bound bound = Bound::kWhole);

  // Ends every wait in OpenWithin at once, forgets every queued open and waits for a `done` that runs
  // now; no `done` runs afterwards. Opens in progress end on their own.
  void Stop();

  // Opens waiting for a lease in the process now, abandoned ones included.
  static std::size_t Waiting();

 private:
  // Open, with `begins` (when given) told under the client's lock as a waiting thread takes the open:
  // the opens of the file's owner ahead of it, waiting or queued, or none when refused.
  std::optional<std::size_t> Queue(PathWalk::Fd entry, Done done, std::function<void()> begins);

  std::shared_ptr<LeaseClient> client_;
};

// How long a caller that must have the file waits for it in OpenWithin: the system's lease-break-time
// (45 s when it is 0 or cannot be read) and 15 s more.
std::uint64_t LeaseBreakBound();

}  // namespace Files
