#pragma once
// The packet-filter device as the daemons open it: OpenDevice stands for open("/dev/pf", O_RDWR),
// Ioctl for ioctl(2) on it and CloseDevice for close(2). Failures answer -1 with errno set, as the
// system calls do: ENOENT when no packet filter is there, EIO when the device stopped answering, and
// the device's own errno for a refused request.
//
// Linux mechanism: the device is the kernel simulator's service "pf" (a SOCK_SEQPACKET user client
// under the root, Platform/KernelClient); each request is one call carrying the record, and the reply
// brings the record back with the errno as its first scalar.

#include "Platform/PfDevice/PfRecords.h"

namespace Platform::PfDevice {

int OpenDevice();
int CloseDevice(int fd);
// `arg` points at the request's record (see PfRecords.h); for the transaction requests, at a
// pfioc_trans whose array the call reads and whose tickets it fills in.
int Ioctl(int fd, unsigned long request, void* arg);

}  // namespace Platform::PfDevice
