#pragma once
// For tests: pool allocations made by the calling thread fail (return null) while a failure is armed,
// so that a test can drive a component's out-of-memory path without touching other threads.

#include <cstddef>

namespace PoolFaultInjection {

// After `successes` more allocations on this thread succeed, every further one fails until Disarm.
void FailAfter(std::size_t successes);
void Disarm();

// Arms on construction and disarms on destruction.
class ScopedFailure {
 public:
  explicit ScopedFailure(std::size_t successes = 0) { FailAfter(successes); }
  ~ScopedFailure() { Disarm(); }
  ScopedFailure(const ScopedFailure&) = delete;
  ScopedFailure& operator=(const ScopedFailure&) = delete;
};

}  // namespace PoolFaultInjection
