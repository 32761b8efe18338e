#pragma once
// The reference-counted interface base of the digest components, until the component model takes
// them over: QueryInterface by interface id, AddRef and Release. A failed QueryInterface sets the out
// pointer to null and answers STATUS_NOINTERFACE; a successful one adds a reference.

#include "NtCompat/Status.h"

#include <atomic>
#include <cstdint>

constexpr std::uint32_t IID_IComponent = 1000;

class IQvInterface {
 public:
  virtual NTSTATUS QueryInterface(std::uint32_t interfaceId, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  virtual ~IQvInterface() = default;
};

// Reference count shared by the components: starts at 1 (the creator's reference); the last Release
// deletes the object.
template <class Interface>
class QvRefCounted : public Interface {
 public:
  std::uint32_t AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t Release() override {
    std::uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Answers `interfaceId` when it is one of `ids` (the object is its own interface for each).
  template <std::size_t N>
  NTSTATUS AnswerInterface(std::uint32_t interfaceId, const std::uint32_t (&ids)[N], void** out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    for (std::uint32_t id : ids) {
      if (id == interfaceId) {
        AddRef();
        *out = static_cast<Interface*>(this);
        return STATUS_SUCCESS;
      }
    }
    *out = nullptr;
    return STATUS_NOINTERFACE;
  }

 private:
  std::atomic<std::uint32_t> references_{1};
};
