#pragma once
// A read lease on a file opened read-only: it can be had only while nobody has the file open for
// writing, and while it is held an open for writing or a truncation of the file waits until it is given
// up, so the file's bytes cannot change under it.
//
// The kernel sends the lease holder a signal when somebody asks to write (SIGIO, whose default action
// ends the process), and makes the process that took the lease its owner unless the descriptor has
// one. The lease is therefore owned by the calling thread with SIGIO blocked in it, and a SIGIO that
// arrived meanwhile is taken off the thread before its signal mask is restored: nothing reaches the
// process. Held by one thread, from its construction to its destruction.

#include <signal.h>

namespace QuarantineFiles {

class ReadLease {
 public:
  enum class Outcome {
    Held,
    Refused,      // the file is open for writing: its bytes may change at any moment
    Unavailable,  // no lease here (a file system without them, no right to them, leases turned off)
  };

  // Tries to take a read lease on `descriptor` (not owned; it stays open at least as long).
  explicit ReadLease(int descriptor);
  ~ReadLease();
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  Outcome outcome() const { return outcome_; }
  // True while the lease is held and nobody has asked to open the file for writing since it was taken.
  bool Unbroken() const;

 private:
  int descriptor_;
  Outcome outcome_ = Outcome::Unavailable;
  sigset_t sigio_{};
  sigset_t saved_{};
};

// Takes the read lease: fcntl F_SETLEASE by default; 0, else -1 with errno. Tests put in one that fails
// as a file system without leases does; null restores the default.
using LeaseTaker = int (*)(int descriptor);
void SetLeaseTaker(LeaseTaker taker);

}  // namespace QuarantineFiles
