#pragma once
// A reader-writer lock for data that is read far more often than it is changed. Each reader counts
// itself in one of several cache-line-sized slots chosen by its thread, so readers on different cores
// do not fight over one cache line; a writer closes the lock to new readers and waits until every
// slot is empty. Writers are preferred: once one waits, new readers wait behind it, so the lock is not
// recursive for readers (a thread that holds it shared must not take it shared again).

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Utils {

class ReadMostlyLock {
 public:
  ReadMostlyLock() = default;
  ReadMostlyLock(const ReadMostlyLock&) = delete;
  ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

  void LockShared();
  void UnlockShared();
  void Lock();
  void Unlock();

 private:
  static constexpr std::uint32_t kSlots = 16;
  // Two lines per slot: the processor fetches lines in pairs, so neighbouring slots one line apart
  // would still be shared between threads.
  struct alignas(128) Slot {
    std::atomic<std::uint32_t> Readers{0};
  };
  static std::uint32_t SlotOfThisThread();

  Slot slots_[kSlots];
  alignas(64) std::atomic<std::uint32_t> writer_{0};  // 1 while a writer holds or waits for the lock
  std::mutex writers_;
};

}  // namespace Utils
