#pragma once
// ActivatableClass<T, kind>::CreateInstance(context, out): the generic factory that class-table rows
// point to. T is constructed from the configuration context and gives its IComponent through
// AsComponent(). Kinds:
//   0, 1, 2  construct only (ordinary, paged and nonpaged memory: the pool wraps the C++ allocator);
//   3, 4     construct, then Initialize(); a negative status releases the object and is returned;
//   6        process singleton: while the object lives, later calls add a reference and return it;
//            Initialize() where T has one, any non-zero status releases the object and is returned;
//   7        as 6, Initialize() required.
// The factory returns the object's IComponent with the one reference of construction.
//
// Singletons are also created from worker threads, so the slot is guarded: look-up, creation and the
// destructor's clearing take the class's lock, and an object whose count has reached 0 is never handed
// out again (a new one replaces it; the dying one leaves the slot alone).

#include <atomic>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <new>

#include "NtCompat/Status.h"
#include "Source/Core/Component/Interfaces.h"

enum ActivationType : std::uint32_t {
  kActivationOrdinary = 0,
  kActivationPaged = 1,
  kActivationNonPaged = 2,
  kActivationOrdinaryInitialize = 3,
  kActivationPagedInitialize = 4,
  kActivationSingleton = 6,
  kActivationNonPagedSingleton = 7,
};

namespace ComponentDetail {

template <typename T>
concept HasInitialize = requires(T& t) {
  { t.Initialize() } -> std::convertible_to<NTSTATUS>;
};

// The process-wide slot of singleton class T.
template <typename T>
struct SingletonSlot {
  static inline std::recursive_mutex lock;
  static inline T* instance = nullptr;
};

// The singleton object: clears its slot on destruction, under the slot's lock, unless a newer object
// has taken the slot since this one's count reached 0.
template <typename T>
class SingletonObject final : public T {
 public:
  explicit SingletonObject(void* context) : T(context) {}
  ~SingletonObject() override {
    std::lock_guard<std::recursive_mutex> guard(SingletonSlot<T>::lock);
    if (SingletonSlot<T>::instance == this) SingletonSlot<T>::instance = nullptr;
  }
};

}  // namespace ComponentDetail

template <typename T, std::uint32_t Kind>
struct ActivatableClass {
  static_assert(Kind <= 4 || Kind == 6 || Kind == 7, "activation kinds are 0-4, 6 and 7");

  static NTSTATUS CreateInstance(void* context, IComponent** out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    if constexpr (Kind == 6 || Kind == 7) {
      return CreateSingleton(context, out);
    } else {
      T* object = new (std::nothrow) T(context);
      if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      if constexpr (Kind == 3 || Kind == 4) {
        const NTSTATUS status = object->Initialize();
        if (!NT_SUCCESS(status)) {
          object->AsComponent()->Release();
          return status;
        }
      }
      *out = object->AsComponent();
      return STATUS_SUCCESS;
    }
  }

  // The living singleton, for tests and diagnostics (no reference added).
  static T* CurrentSingleton() {
    std::lock_guard<std::recursive_mutex> guard(ComponentDetail::SingletonSlot<T>::lock);
    return ComponentDetail::SingletonSlot<T>::instance;
  }

 private:
  static NTSTATUS CreateSingleton(void* context, IComponent** out) {
    using Slot = ComponentDetail::SingletonSlot<T>;
    std::lock_guard<std::recursive_mutex> guard(Slot::lock);
    if (Slot::instance != nullptr && Slot::instance->TryAddRef()) {
      *out = Slot::instance->AsComponent();
      return STATUS_SUCCESS;
    }
    auto* object = new (std::nothrow) ComponentDetail::SingletonObject<T>(context);
    if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if constexpr (Kind == 7 || ComponentDetail::HasInitialize<T>) {
      const NTSTATUS status = object->Initialize();
      if (status != STATUS_SUCCESS) {
        object->AsComponent()->Release();
        return status;
      }
    }
    Slot::instance = object;
    *out = object->AsComponent();
    return STATUS_SUCCESS;
  }
};
