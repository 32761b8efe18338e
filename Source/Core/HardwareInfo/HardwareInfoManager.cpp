#include "Source/Core/HardwareInfo/HardwareInfoManager.h"

#include <mutex>
#include <new>

namespace HardwareInfo {

namespace {
std::mutex gInstanceLock;
HardwareInfoManager* gInstance = nullptr;
}  // namespace

HardwareInfoManager::HardwareInfoManager() : CoreComponent(nullptr) {}

HardwareInfoManager::~HardwareInfoManager() {
  std::lock_guard guard(gInstanceLock);
  if (gInstance == this) gInstance = nullptr;
}

NTSTATUS HardwareInfoManager::QueryInterface(std::uint32_t iid, void** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (iid != IComponent::kInterfaceId) return STATUS_NOINTERFACE;
  *out = static_cast<IComponent*>(this);
  AddRefImpl();
  return STATUS_SUCCESS;
}

// Nothing is collected yet; the manager's properties keep their defaults.
NTSTATUS HardwareInfoManager::Initialize() { return STATUS_SUCCESS; }

HardwareInfoManager* HardwareInfoManager::Instance() {
  std::lock_guard guard(gInstanceLock);
  return gInstance;
}

NTSTATUS CreateHardwareInfoManager(HardwareInfoManager** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  std::lock_guard guard(gInstanceLock);
  if (gInstance != nullptr) return STATUS_UNSUCCESSFUL;
  auto* manager = new (std::nothrow) HardwareInfoManager();
  if (manager == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  gInstance = manager;
  (void)manager->Initialize();  // always succeeds: a source that fails leaves its defaults
  *out = manager;
  return STATUS_SUCCESS;
}

void CloseHardwareInfoManager(HardwareInfoManager* manager) {
  if (manager == nullptr) return;
  {
    std::lock_guard guard(gInstanceLock);
    if (gInstance == manager) gInstance = nullptr;
  }
  manager->Release();
}

}  // namespace HardwareInfo
