#include "Platform/PfDevice/PfDevice.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/KernelClient/KernelClient.h"

namespace Platform::PfDevice {

namespace {

bool IsTransaction(unsigned long request) {
  return request == DIOCXBEGIN || request == DIOCXCOMMIT || request == DIOCXROLLBACK;
}

int Fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

int OpenDevice() {
  const io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching(kServiceName));
  if (service == MACH_PORT_NULL) return Fail(ENOENT);
  io_connect_t connect = MACH_PORT_NULL;
  const kern_return_t opened = IOServiceOpen(service, mach_task_self(), 0, &connect);
  IOObjectRelease(service);
  if (opened != KERN_SUCCESS) return Fail(opened == kIOReturnNotFound ? ENOENT : ENXIO);
  return static_cast<int>(connect);
}

int CloseDevice(int fd) {
  if (fd <= 0) return Fail(EBADF);
  return IOServiceClose(static_cast<io_connect_t>(fd)) == KERN_SUCCESS ? 0 : Fail(EBADF);
}

int Ioctl(int fd, unsigned long request, void* arg) {
  if (fd <= 0) return Fail(EBADF);
  if (arg == nullptr) return Fail(EFAULT);
  std::vector<std::uint8_t> in;
  pfioc_trans* transaction = nullptr;
  if (IsTransaction(request)) {
    transaction = static_cast<pfioc_trans*>(arg);
    if (transaction->esize != static_cast<std::int32_t>(sizeof(pfioc_trans_e)) || transaction->size < 0 ||
        transaction->size > kMaxTransactionElements || (transaction->size > 0 && transaction->array == nullptr)) {
      return Fail(EINVAL);
    }
    const std::size_t elements = static_cast<std::size_t>(transaction->size) * sizeof(pfioc_trans_e);
    in.resize(8 + elements);
    std::memcpy(in.data(), &transaction->size, 4);
    std::memcpy(in.data() + 4, &transaction->esize, 4);
    if (elements != 0) std::memcpy(in.data() + 8, transaction->array, elements);
  } else {
    const std::size_t size = _IOC_SIZE(request);
    in.assign(static_cast<const std::uint8_t*>(arg), static_cast<const std::uint8_t*>(arg) + size);
  }

  std::vector<std::uint8_t> out(in.size());
  std::uint64_t error = 0;
  std::uint32_t scalarCount = 1;
  std::size_t outSize = out.size();
  const kern_return_t called =
      IOConnectCallMethod(static_cast<io_connect_t>(fd), static_cast<std::uint32_t>(request), nullptr, 0, in.data(),
                          in.size(), &error, &scalarCount, out.data(), &outSize);
  if (called != KERN_SUCCESS || scalarCount != 1) return Fail(EIO);
  if (error != 0) return Fail(error <= 4095 ? static_cast<int>(error) : EIO);
  if (outSize != out.size()) return Fail(EIO);
  if (transaction != nullptr) {
    // Only the tickets come back; the rest of each element stays the caller's.
    for (std::int32_t i = 0; i < transaction->size; ++i) {
      std::memcpy(&transaction->array[i].ticket, out.data() + 8 + i * sizeof(pfioc_trans_e) + offsetof(pfioc_trans_e, ticket),
                  sizeof(std::uint32_t));
    }
  } else {
    std::memcpy(arg, out.data(), out.size());
  }
  return 0;
}

}  // namespace Platform::PfDevice
