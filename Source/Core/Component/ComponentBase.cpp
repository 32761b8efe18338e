#include "Source/Core/Component/ComponentBase.h"

namespace Com {

namespace {
std::atomic<std::uint32_t> g_activeComponents{0};
}

void ReferenceConfiguration(void*) {}
void DereferenceConfiguration(void*) {}
std::uint32_t ActiveComponentCount() { return g_activeComponents.load(std::memory_order_acquire); }

}  // namespace Com

namespace {

bool TryAddRefCount(std::atomic<std::uint32_t>& references) {
  std::uint32_t count = references.load(std::memory_order_relaxed);
  while (count != 0) {
    if (references.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ComponentBase::ComponentBase(void* context) : context_(context) {
  Com::ReferenceConfiguration(context_);
  Com::g_activeComponents.fetch_add(1, std::memory_order_acq_rel);
}

ComponentBase::~ComponentBase() {
  Com::DereferenceConfiguration(context_);
  Com::g_activeComponents.fetch_sub(1, std::memory_order_acq_rel);
}

void ComponentBase::InitializeCore() { Com::ReferenceConfiguration(context_); }

bool ComponentBase::TryAddRef() { return TryAddRefCount(references_); }

CoreComponent::CoreComponent(void* context, bool moduleComponent)
    : context_(context), moduleComponent_(moduleComponent) {
  Com::ReferenceConfiguration(context_);
  if (moduleComponent_) Com::g_activeComponents.fetch_add(1, std::memory_order_acq_rel);
}

CoreComponent::~CoreComponent() {
  Com::DereferenceConfiguration(context_);
  if (moduleComponent_) Com::g_activeComponents.fetch_sub(1, std::memory_order_acq_rel);
}

void CoreComponent::InitializeCore() {
  Com::ReferenceConfiguration(context_);
  AddRefImpl();
}

bool CoreComponent::TryAddRef() { return TryAddRefCount(references_); }

std::uint32_t CoreComponent::AddRefImpl() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

std::uint32_t CoreComponent::ReleaseImpl() {
  const std::uint32_t count = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}
