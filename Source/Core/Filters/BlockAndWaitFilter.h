#pragma once
// Filter::BlockAndWaitFilter (class 1042, one per process): holds the thread that dispatches a
// pre-block file event while it asks, through a query event, whether the file is to be blocked, and
// waits the configured time for the answer event, which it receives as a receiver.

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "NtCompat/ListEntry.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Sync/Event.h"

namespace Filter {

// Event types and fields the filter works with.
inline constexpr std::uint16_t kPreBlockFileContextBaseId = 498;
inline constexpr std::uint16_t kBwfResponseBaseId = 518;
inline constexpr std::uint32_t kProcessStartPolicyQueryType = 0x12000205;
inline constexpr std::uint32_t kTimeoutEventType = 0x108004D0;
inline constexpr std::uint16_t kFieldContextProcessId = 2;
inline constexpr std::uint16_t kFieldTargetProcessId = 6;
inline constexpr std::uint16_t kFieldTargetFileName = 15;
inline constexpr std::uint16_t kFieldSha256HashData = 46;
inline constexpr std::uint16_t kFieldMd5HashData = 51;
inline constexpr std::uint16_t kFieldFacility = 141;
inline constexpr std::uint16_t kFieldFileIdentifier = 159;
inline constexpr std::uint16_t kFieldBlockingContext = 420;
inline constexpr std::uint16_t kFieldQueryResult = 431;
inline constexpr std::uint16_t kFieldWaitId = 432;
inline constexpr std::uint16_t kFieldFilterId = 433;
inline constexpr std::uint16_t kFieldBlockingClassId = 743;
inline constexpr std::uint16_t kFieldFacilityContext = 1378;

struct BlockAndWaitCounters {
  std::uint32_t answersReceived, answersMatched, answersUnmatched, evaluations, answeredInTime, timedOut, blocked,
      allowed;
};

class BlockAndWaitFilter : public QVComponent<IFilter, IConfigurable, IEventReceiver> {
 public:
  explicit BlockAndWaitFilter(void* context);
  ~BlockAndWaitFilter() override;
  // The process's one instance with a new reference, or a new one; destroying it clears the slot.
  static NTSTATUS CreateInstance(void* context, IComponent** out);

  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override;
  bool EvaluateFilter(_EVENTBUS_CONTEXT* context, IEvent* event) override;
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;
  // {u32 version 1, u32 wait milliseconds}; 0xE0000002 for a short record or another version.
  NTSTATUS SetConfiguration(const std::uint8_t* data, std::uint64_t size) override;

  BlockAndWaitCounters Counters() const;
  std::uint32_t WaitMilliseconds() const { return waitMilliseconds_.load(std::memory_order_relaxed); }

 private:
  struct WaitContext {
    LIST_ENTRY link;
    std::uint64_t waitId;
    QV_EVENT answered;
    std::atomic<std::uint8_t> verdict;
  };

  NTSTATUS ThrowQuery(IEventBus* bus, IEvent* event, std::uint64_t waitId, std::uint32_t blockingClassId);
  void ThrowTimeout(IEventBus* bus, std::uint64_t processId, std::uint32_t blockingClassId);
  void Remove(WaitContext* wait);

  std::atomic<std::uint32_t> waitMilliseconds_{0};
  mutable std::shared_mutex lock_;
  std::atomic<std::uintptr_t> writer_{0};  // the thread holding the lock for writing (diagnostics)
  LIST_ENTRY pending_;
  std::atomic<std::uint64_t> waitIds_{0};
  std::atomic<std::uint32_t> answersReceived_{0}, answersMatched_{0}, answersUnmatched_{0}, evaluations_{0},
      answeredInTime_{0}, timedOut_{0}, blocked_{0}, allowed_{0};
};

}  // namespace Filter
