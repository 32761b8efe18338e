#pragma once
// QVComponent<I1, I2, ...>: implements IComponent on top of ComponentBase for a list of interfaces.
// QueryInterface answers 1000 and the id of each listed interface with one added reference; any other
// id gives null and STATUS_NOINTERFACE.

#include <cstdint>

#include "Source/Core/Component/ComponentBase.h"
#include "Source/Core/Component/Interfaces.h"

template <typename First, typename... Rest>
class QVComponent : public ComponentBase, public First, public Rest... {
 public:
  explicit QVComponent(void* context) : ComponentBase(context) {}

  std::uint32_t AddRef() override { return AddRefImpl(); }
  std::uint32_t Release() override { return ReleaseImpl(); }
  std::uint32_t GetRefCountUnsafe() override { return RefCountImpl(); }
  void* GetConfigurationContext() override { return ContextImpl(); }

  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    void* found = nullptr;
    if (iid == IComponent::kInterfaceId) {
      found = AsComponent();
    } else {
      (void)(Match<First>(iid, &found) || (Match<Rest>(iid, &found) || ...));
    }
    *out = found;
    if (found == nullptr) return STATUS_NOINTERFACE;
    AddRefImpl();
    return STATUS_SUCCESS;
  }

 private:
  template <typename I>
  bool Match(std::uint32_t iid, void** found) {
    if (iid != I::kInterfaceId) return false;
    *found = static_cast<I*>(this);
    return true;
  }

 public:
  // The object's IComponent (the first interface's), without adding a reference.
  IComponent* AsComponent() { return static_cast<IComponent*>(static_cast<First*>(this)); }
};
