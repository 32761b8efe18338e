#include "Source/Engine/Enhancers/ChannelRegistration.h"

#include <cstring>
#include <new>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"

namespace Enhancer {

NTSTATUS ChannelRegistration::Register(void* context, std::uint32_t channel, IChannelNotification* receiver) {
  Reset();
  void* registration = nullptr;
  NTSTATUS status = Com::CreateClassInstance(context, ClassIds::kChannelProcessor,
                                             IChannelNotificationRegistration::kInterfaceId, &registration);
  if (!NT_SUCCESS(status)) return status;
  registration_ = static_cast<IChannelNotificationRegistration*>(registration);
  status = registration_->RegisterChannelNotification(channel, receiver, &handle_);
  if (!NT_SUCCESS(status)) {
    handle_ = nullptr;
    Reset();
  }
  return status;
}

void ChannelRegistration::Reset() {
  if (registration_ != nullptr) {
    if (handle_ != nullptr) (void)registration_->UnregisterChannelNotification(handle_);
    registration_->Release();
  }
  registration_ = nullptr;
  handle_ = nullptr;
}

std::unique_ptr<std::uint8_t[]> CopyChannelFile(const void* file, std::uint64_t size) {
  if (file == nullptr || size == 0) return nullptr;
  std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[size]);
  if (copy != nullptr) std::memcpy(copy.get(), file, size);
  return copy;
}

}  // namespace Enhancer
