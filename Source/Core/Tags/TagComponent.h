#pragma once
// The component slots that every tag interface begins with, in the component model's order: AddRef,
// Release, GetRefCountUnsafe, QueryInterface, GetConfigurationContext, then the destructor.

#include "NtCompat/Status.h"

#include <cstdint>

namespace Tags {

class ITagComponent {
 public:
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
  virtual std::uint32_t GetRefCountUnsafe() = 0;
  virtual NTSTATUS QueryInterface(std::uint32_t interfaceId, void** out) = 0;
  virtual void* GetConfigurationContext() = 0;

 protected:
  virtual ~ITagComponent() = default;
};

inline constexpr std::uint32_t IID_IComponent = 1000;

}  // namespace Tags
