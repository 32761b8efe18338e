#pragma once
// A signed 64-bit counter changed only by sequentially consistent read-modify-write operations; usable
// from any thread without a lock. The changing operations return the value before the change.

#include <atomic>
#include <cstdint>
#include <memory>

class QVDAtomicInteger {
 public:
  QVDAtomicInteger() = default;
  // A new counter at 0.
  static std::shared_ptr<QVDAtomicInteger> init() { return std::make_shared<QVDAtomicInteger>(); }

  std::int64_t get() const { return value_.load(); }
  void set(std::int64_t value) { value_.store(value); }
  std::int64_t increment() { return value_.fetch_add(1); }
  std::int64_t decrement() { return value_.fetch_sub(1); }
  std::int64_t add(std::int64_t amount) { return value_.fetch_add(amount); }
  std::int64_t subtract(std::int64_t amount) { return value_.fetch_sub(amount); }

 private:
  std::atomic<std::int64_t> value_{0};
};
