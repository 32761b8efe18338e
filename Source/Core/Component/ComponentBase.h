#pragma once
// Reference counting shared by every component. ComponentBase sits under the QVComponent<> mix-in;
// CoreComponent is a virtual base of classes that implement their interfaces themselves. Both count
// references atomically, start at one reference, and keep the configuration context they were created
// with.

#include <atomic>
#include <cstdint>

#include "NtCompat/Status.h"

namespace Com {

// Configuration contexts are referenced by every component created in them; in this system both calls
// do nothing, the context living as long as its configuration.
void ReferenceConfiguration(void* context);
void DereferenceConfiguration(void* context);

// Number of live components of the daemon's module (what ModuleCanUnloadNow asks).
std::uint32_t ActiveComponentCount();

}  // namespace Com

class ComponentBase {
 public:
  explicit ComponentBase(void* context);
  ComponentBase(const ComponentBase&) = delete;
  ComponentBase& operator=(const ComponentBase&) = delete;
  virtual ~ComponentBase();

  // References the configuration context once more.
  void InitializeCore();

  // Adds a reference unless the count has already reached 0 (the object is being destroyed).
  bool TryAddRef();

 protected:
  // Inline: every event thrown takes one of each.
  std::uint32_t AddRefImpl() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t ReleaseImpl() {
    const std::uint32_t count = DropReference();
    if (count == 0) delete this;
    return count;
  }
  // ReleaseImpl for a class whose objects are never referenced weakly (nothing calls TryAddRef on them):
  // when the count reads 1 the caller holds the only reference, so no other thread can change the count,
  // and the object is destroyed without an atomic read-modify-write. The acquire load orders the
  // destruction after every other holder's release, as the decrement's acquire does.
  std::uint32_t ReleaseOwnedOnly() {
    if (references_.load(std::memory_order_acquire) == 1) {
      delete this;
      return 0;
    }
    return ReleaseImpl();
  }
  // Drops one reference and gives the count left, without deleting the object at 0: for a class that
  // must choose where it is destroyed.
  std::uint32_t DropReference() { return references_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  std::uint32_t RefCountImpl() const { return references_.load(std::memory_order_relaxed); }
  void* ContextImpl() const { return context_; }

 private:
  void* context_;
  std::atomic<std::uint32_t> references_{1};
};

class CoreComponent {
 public:
  explicit CoreComponent(void* context, bool moduleComponent = true);
  CoreComponent(const CoreComponent&) = delete;
  CoreComponent& operator=(const CoreComponent&) = delete;
  virtual ~CoreComponent();

  // References the configuration context once more and adds a reference.
  void InitializeCore();

  bool TryAddRef();

 protected:
  std::uint32_t AddRefImpl();
  std::uint32_t ReleaseImpl();
  std::uint32_t RefCountImpl() const { return references_.load(std::memory_order_relaxed); }
  void* ContextImpl() const { return context_; }

 private:
  void* context_;
  std::atomic<std::uint32_t> references_{1};
  bool moduleComponent_;
};
