#pragma once
// HardwareInfo::HardwareInfoManager (class 0x41B): the process's one hardware-information manager,
// created at core start and closed at core stop.
//
// This is the manager's frame: it exists once per process and answers IComponent. Collecting the
// machine's properties and serving them through IHardwareProperty come with the issue that builds the
// property table.

#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Component/ComponentBase.h"
#include "Source/Core/Component/Interfaces.h"

namespace HardwareInfo {

class HardwareInfoManager final : public IComponent, public virtual CoreComponent {
 public:
  std::uint32_t AddRef() override { return AddRefImpl(); }
  std::uint32_t Release() override { return ReleaseImpl(); }
  std::uint32_t GetRefCountUnsafe() override { return RefCountImpl(); }
  void* GetConfigurationContext() override { return ContextImpl(); }
  // Answers 1000; any other id STATUS_NOINTERFACE.
  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override;

  // The process's manager, or null (no reference added).
  static HardwareInfoManager* Instance();

 private:
  friend NTSTATUS CreateHardwareInfoManager(HardwareInfoManager** out);
  HardwareInfoManager();
  ~HardwareInfoManager() override;
  NTSTATUS Initialize();
};

// Creates and initialises the process's manager and hands out its one reference. STATUS_UNSUCCESSFUL
// while a manager exists, STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS CreateHardwareInfoManager(HardwareInfoManager** out);
// Forgets the process's manager and releases the reference `manager` holds; null does nothing.
void CloseHardwareInfoManager(HardwareInfoManager* manager);

}  // namespace HardwareInfo
