#pragma once
// Reference counting and the configuration context shared by the tag components: the count starts at 1
// (the creator's reference) and the last Release deletes the object.

#include <atomic>
#include <cstdint>

namespace Tags {

template <class Interface>
class TagComponentBase : public Interface {
 public:
  std::uint32_t AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t Release() override {
    std::uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  std::uint32_t GetRefCountUnsafe() override { return references_.load(std::memory_order_relaxed); }
  void* GetConfigurationContext() override { return configurationContext_; }

 protected:
  explicit TagComponentBase(void* configurationContext) : configurationContext_(configurationContext) {}
  ~TagComponentBase() override = default;

 private:
  void* configurationContext_;
  std::atomic<std::uint32_t> references_{1};
};

}  // namespace Tags
