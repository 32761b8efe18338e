#include "Source/Core/Quarantine/QuarantineLease.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace QuarantineFiles {

namespace {

std::atomic<LeaseTaker> s_Taker{nullptr};

int TakeReadLease(int descriptor) { return fcntl(descriptor, F_SETLEASE, F_RDLCK); }

}  // namespace

void SetLeaseTaker(LeaseTaker taker) { s_Taker.store(taker, std::memory_order_release); }

ReadLease::ReadLease(int descriptor) : descriptor_(descriptor) {
  sigemptyset(&sigio_);
  sigaddset(&sigio_, SIGIO);
  pthread_sigmask(SIG_BLOCK, &sigio_, &saved_);
  // This thread owns the descriptor before the lease is taken, so the kernel keeps it as the owner and
  // the break's signal goes to this thread only, where it is blocked.
  const f_owner_ex owner{F_OWNER_TID, gettid()};
  if (fcntl(descriptor_, F_SETOWN_EX, &owner) != 0) return;
  const LeaseTaker taker = s_Taker.load(std::memory_order_acquire);
  if ((taker != nullptr ? taker : &TakeReadLease)(descriptor_) == 0) {
    outcome_ = Outcome::Held;
  } else if (errno == EAGAIN || errno == EBUSY) {
    outcome_ = Outcome::Refused;
  }
}

ReadLease::~ReadLease() {
  if (outcome_ == Outcome::Held) (void)fcntl(descriptor_, F_SETLEASE, F_UNLCK);
  // No lease, no break: a signal a break sent is pending by now, and is taken off.
  const timespec none{};
  for (;;) {
    const int taken = sigtimedwait(&sigio_, nullptr, &none);
    if (taken != SIGIO && !(taken < 0 && errno == EINTR)) break;
  }
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

bool ReadLease::Unbroken() const { return outcome_ == Outcome::Held && fcntl(descriptor_, F_GETLEASE) == F_RDLCK; }

}  // namespace QuarantineFiles
