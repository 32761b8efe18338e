#pragma once
// WorkQueue::WorkQueueTest: a bus receiver that drives the shared work queue from request events, so
// the queue can be exercised on a running daemon. A request (base id 0x3D1) creates a batch of items
// of one kind, or activates, releases or cancels a range of a batch's items, or forgets a batch; each
// answer, and each notice from the items' routines, is a reply event (0x108003D2) thrown on the bus
// the request came from.
//
// Item kinds: counting (the batch's runs; a notice when they reach the batch size, a failure notice
// beyond it), waiting (10 s on the clock, then a notice) and re-arming (runs three times, 2 s apart,
// then two notices).

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "NtCompat/Status.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/WorkQueue/IWorkQueue.h"

namespace WorkQueue {

inline constexpr std::uint32_t kWorkQueueTestRequestBaseId = 0x3D1;
inline constexpr std::uint32_t kWorkQueueTestReplyType = 0x108003D2;

// Reply flags beyond the operation numbers 1-5: a notice from an item's routine.
inline constexpr std::uint32_t kWorkQueueTestNotice = 20;

class WorkQueueTest : public QVComponent<IEventReceiver> {
 public:
  explicit WorkQueueTest(void* context);
  ~WorkQueueTest() override;

  // Opens the queue the batches run on.
  NTSTATUS Initialize();

  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

  // The class-table factory.
  static NTSTATUS CreateInstance(void* context, IComponent** out);

 protected:
  // The shared work queue, from the component model. Tests hand in a queue of their own.
  virtual NTSTATUS OpenQueue(IWorkQueue** queue);

 private:
  struct Batch;
  struct Item {
    Batch* batch;
    WorkQueueTest* owner;
    std::uint32_t kind;
    _QV_WORK_HANDLE* handle = nullptr;
    std::uint32_t runs = 0;  // re-arming items; only their own routine touches it
  };
  struct Batch {
    std::uint64_t id;
    IEventBus* bus;  // the bus of the creating request; it outlives its receivers
    std::uint32_t sessionId;
    std::vector<Item*> items;  // null where an item was released
    std::uint32_t size = 0;    // items the batch kept at creation
    std::mutex runsLock{};
    std::uint32_t runs = 0;  // runs of its counting items
  };
  struct Request;

  static void CountingRoutine(_QV_WORK_HANDLE* handle, std::uint64_t context);
  static void WaitingRoutine(_QV_WORK_HANDLE* handle, std::uint64_t context);
  static void RearmingRoutine(_QV_WORK_HANDLE* handle, std::uint64_t context);

  void Reply(IEventBus* bus, std::uint32_t flags, NTSTATUS status, std::uint32_t sessionId,
             std::optional<std::uint64_t> batchId);
  void CreateBatch(IEventBus* bus, const Request& request);
  void ActOnRange(IEventBus* bus, const Request& request);
  void ReleaseItem(Item* item);

  IWorkQueue* queue_ = nullptr;
  std::mutex lock_;  // requests, one at a time
  std::map<std::uint64_t, Batch*> batches_;
  std::vector<Batch*> allBatches_;  // forgotten ones too: their items may still run
  std::uint64_t nextBatchId_ = 0;

  // Waiting routines wait on this; destruction ends their waits early.
  std::mutex waitLock_;
  std::condition_variable waitWake_;
  bool stopping_ = false;
};

}  // namespace WorkQueue
