#pragma once
// A registry that a test scripts: the services present, and publish or terminate changes pushed to the
// ports made on it.

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/IORegistry/IORegistry.h"

namespace Platform::IORegistry {

class FakeServiceSource final : public ServiceSource {
 public:
  std::vector<Entry> Present() override {
    std::lock_guard guard(mutex_);
    return present_;
  }
  void SetPresent(std::vector<Entry> entries) {
    std::lock_guard guard(mutex_);
    present_ = std::move(entries);
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> present_;
};

}  // namespace Platform::IORegistry
