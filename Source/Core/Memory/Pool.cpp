#include "Source/Core/Memory/Pool.h"

#include "Source/Core/Memory/PoolFaultInjection.h"

#include <cstdlib>

namespace {

struct ArmedFailure {
  bool armed = false;
  std::size_t successesLeft = 0;
};
thread_local ArmedFailure t_failure;

bool InjectedFailure() {
  if (!t_failure.armed) return false;
  if (t_failure.successesLeft == 0) return true;
  --t_failure.successesLeft;
  return false;
}

}  // namespace

void* AllocatePool(POOL_TYPE /*poolType*/, std::size_t size, std::uint32_t /*tag*/) {
  if (InjectedFailure()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void FreePool(void* block, std::uint32_t /*tag*/) { std::free(block); }

namespace PoolFaultInjection {

void FailAfter(std::size_t successes) { t_failure = ArmedFailure{true, successes}; }

void Disarm() { t_failure = ArmedFailure{}; }

}  // namespace PoolFaultInjection
