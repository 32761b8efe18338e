#pragma once
// A full memory barrier on every running thread of the process (the membarrier system call). It lets
// the frequent side of a Dekker exchange announce itself with plain stores and a compiler barrier,
// while the rare side pays for the processor barrier on everyone's behalf.

namespace Utils {

// Whether ProcessBarrier may be used: the kernel offers the process-private expedited barrier (and
// this process registered for it) and the system-wide one to fall back on. Asked once.
bool ProcessBarrierAvailable();

// Every running thread of the process executes a full barrier before this returns; a thread that is
// not running passes one when it is switched back in. Only once ProcessBarrierAvailable() said yes.
// Should the registration be gone (a child after fork on a kernel that drops it), it is made again;
// failing that, the slow system-wide form gives the same guarantee. With no barrier at all the
// process aborts: the caller's plain-store side would no longer be ordered, and it cannot go on safely.
void ProcessBarrier();

}  // namespace Utils
