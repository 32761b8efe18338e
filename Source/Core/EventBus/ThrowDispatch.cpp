// Dispatch of thrown events: throw contexts, their state machine, and the queue routines.

#include <cstring>
#include <utility>

#include "Source/Core/EventBus/EventBus.h"
#include "Source/Core/EventBus/ThrowContext.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Sync/ThreadHolds.h"

namespace EventBus {

namespace {

// A hold on the bus's throw rundown for the length of one asynchronous throw.
class ThrowHold {
 public:
  ThrowHold() = default;
  ThrowHold(const ThrowHold&) = delete;
  ThrowHold& operator=(const ThrowHold&) = delete;
  ~ThrowHold() {
    if (rundown_ != nullptr) QvReleaseRundown(rundown_);
  }
  // False once finalization has closed the rundown.
  bool Acquire(QV_RUNDOWN_REF* rundown) {
    if (!QvAcquireRundown(rundown)) return false;
    rundown_ = rundown;
    return true;
  }

 private:
  QV_RUNDOWN_REF* rundown_ = nullptr;
};

// The context blocks this thread gave back last, kept for its next throws: a cache in front of the
// context lookaside list, so that most throws take no block from the pool. A block fits any bus whose
// blocks have its size. Trivially destructible, so a throw reaches it without a guard; the releaser
// below frees what is left when the thread ends.
struct BlockCache {
  static constexpr int kBlocks = 2;  // a throw and one event thrown from its receivers
  std::size_t sizes[kBlocks];
  void* blocks[kBlocks];
  std::uint32_t tag;
  bool releaserSet;
  bool closed;  // the thread is ending: blocks go straight back to the pool
};
thread_local BlockCache tBlocks{};

struct BlockCacheReleaser {
  ~BlockCacheReleaser() {
    BlockCache& cache = tBlocks;
    cache.closed = true;
    for (void*& block : cache.blocks) {
      FreePool(block, cache.tag);
      block = nullptr;
    }
  }
};

void* TakeContextBlock(LOOKASIDE_LIST_EX* list) {
  BlockCache& cache = tBlocks;
  for (int i = 0; i < BlockCache::kBlocks; ++i) {
    if (cache.blocks[i] != nullptr && cache.sizes[i] == list->Size) {
      void* block = cache.blocks[i];
      cache.blocks[i] = nullptr;
      return block;
    }
  }
  return ExAllocateFromLookasideListEx(list);
}

void GiveContextBlock(LOOKASIDE_LIST_EX* list, void* block) {
  BlockCache& cache = tBlocks;
  if (!cache.closed) {
    for (int i = 0; i < BlockCache::kBlocks; ++i) {
      if (cache.blocks[i] != nullptr) continue;
      if (!cache.releaserSet) {
        cache.releaserSet = true;
        thread_local BlockCacheReleaser releaser;
        (void)releaser;
      }
      cache.sizes[i] = list->Size;
      cache.blocks[i] = block;
      cache.tag = list->Tag;
      return;
    }
  }
  ExFreeToLookasideListEx(list, block);
}

}  // namespace

inline const EventTypeRecord* EventBus::ProgramOf(IEvent* event, std::uint32_t* type) const {
  if (!dispatching_.load(std::memory_order_acquire)) return nullptr;
  *type = event->GetEventType();
  if (*type == 0) return nullptr;
  return tables_.Find(*type);
}

inline ThrowContext* EventBus::NewContext(void* block, bool pooled, IEvent* event, const EventTypeRecord* record,
                                          const void* owner) {
  // Only what every context reads before writing it is set here. Whoever pushes a context sets
  // `below` (and a root its `top`, `hold` and root-table links); `lastChild` and `deferredTail` are
  // read only while the list they end is not empty; `list` and `depth` only when the machine resumes,
  // after a stop wrote them. The scratch area is left as it is (its contents are not defined), which
  // spares clearing it on every throw. Member by member: a memset of the run would be a string store
  // here, slow to start and to read back from.
  auto* context = new (block) ThrowContext;
  context->firstChild = nullptr;
  context->nextSibling = nullptr;
  context->deferredHead = nullptr;
  context->stepNumber = 0;
  context->marshalled = false;
  context->eventRefLent = false;
  context->owner = owner;
  context->event = event;
  context->record = record;
  context->state = kStatePrepare;
  context->pooled = pooled;
  context->busContext = {static_cast<IEventBus*>(this), context->scratch};
  // The three bitmaps lie back to back, usually in a handful of words: the block always has room for
  // kInlineBitmapWords, which are then cleared with a fixed size (a few stores, no call).
  auto* bitmaps = reinterpret_cast<unsigned char*>(context) + offsets_.delivered;
  if (bitmapWords_ <= kInlineBitmapWords) {
    std::memset(bitmaps, 0, kInlineBitmapWords * sizeof(std::uint64_t));
  } else {
    std::memset(bitmaps, 0, std::size_t{bitmapWords_} * sizeof(std::uint64_t));
  }
  return context;
}

ThrowContext* EventBus::NewPooledContext(IEvent* event, const EventTypeRecord* record, const void* owner) {
  void* block = TakeContextBlock(&contextList_);
  return block != nullptr ? NewContext(block, true, event, record, owner) : nullptr;
}

inline IEvent* EventBus::FreeContextButEvent(ThrowContext* context) {
  if (context->firstChild != nullptr || context->deferredHead != nullptr) DropPending(context);
  IEvent* const event = context->eventRefLent ? nullptr : context->event;
  const bool pooled = context->pooled;
  context->~ThrowContext();
  if (pooled) GiveContextBlock(&contextList_, context);
  return event;
}

inline void EventBus::FreeContext(ThrowContext* context) {
  if (IEvent* event = FreeContextButEvent(context)) event->Release();
}

void EventBus::DropPending(ThrowContext* context) {
  // Children not yet run (only when dispatch is abandoned) and undelivered entries.
  while (ThrowContext* child = context->firstChild) {
    context->firstChild = child->nextSibling;
    FreeContext(child);
  }
  while (QueueEntry* entry = context->deferredHead) {
    context->deferredHead = entry->next;
    entry->event->Release();
    FreeQueueEntry(entry);
    Release();
  }
}

inline std::int8_t EventBus::TakeThrowHold() {
  if (stopping_.load(std::memory_order_relaxed)) return kNoHold;
  const int slot = QvThreadHolds::Publish(this);
  if (slot == QvThreadHolds::kNoSlot) return QvAcquireRundown(&throws_) ? kRundownHold : kNoHold;
  // Finalization clears the flag before it waits the slots out: read after publishing, it is either
  // still set (and finalization will see this hold) or clear (and the hold goes back at once).
  if (dispatching_.load(std::memory_order_acquire)) return static_cast<std::int8_t>(slot);
  QvThreadHolds::Withdraw(slot);
  return kNoHold;
}

void EventBus::GiveThrowHold(std::int8_t hold) {
  if (hold == kRundownHold) {
    QvReleaseRundown(&throws_);
  } else if (hold != kNoHold) {
    QvThreadHolds::Withdraw(hold);
  }
}

inline void EventBus::FreeRoot(ThrowContext* root) {
  const std::int8_t hold = root->hold;
  // The event's reference goes back after the hold: releasing it needs nothing of the bus, and its
  // atomic operation, which lets no later load start until it completes, then ends the throw instead
  // of holding up the hold's bookkeeping.
  IEvent* const event = FreeContextButEvent(root);
  // Finalization may go on from here, or the bus may be destroyed.
  if (hold >= 0) {
    QvThreadHolds::Withdraw(hold);
  } else if (hold == kDestroyBusHold) {
    if (DropReference() == 0) delete this;
  } else {
    GiveThrowHold(hold);
  }
  if (event != nullptr) event->Release();
}

// The state machine of a context, written as straight code: each state goes on to the next without
// returning to the loop above, except after a callout (a filter, a receiver, Marshal) that threw events:
// those now wait as the context's children and run first, before its next step, exactly as if the loop
// looked for children after every step (only a callout can add one). While it runs, the current list,
// the position in it and the depth live in locals (the rest of the current cursor is written when its
// step is evaluated); they and `state` are written back to the context whenever the machine stops.
// Little stays live across a callout, and the bus's components and the bitmaps' offsets are read again
// after each one (a receiver may finalize the bus). True once the context is done.
[[gnu::always_inline]] inline bool EventBus::Advance(ThrowContext* context) {
  auto bitmap = [this, context](std::size_t ThrowContextOffsets::*offset) {
    return reinterpret_cast<std::uint64_t*>(reinterpret_cast<unsigned char*>(context) + offsets_.*offset);
  };
  auto cursorAt = [this, context](std::uint32_t depth) -> Cursor& {
    return reinterpret_cast<Cursor*>(reinterpret_cast<unsigned char*>(context) + offsets_.cursors)[depth];
  };
  std::uint32_t depth;
  std::uint16_t step;  // the step the machine evaluates next
  std::uint32_t position;
  const DispatchList* list;
  std::uint8_t stopAt;
  if (context->state == kStatePrepare) goto prepare;  // every context starts there: spare the switch
  switch (context->state) {
    case kStatePrepare:
      goto prepare;
    case kStateEvaluate:
      depth = context->depth;
      step = cursorAt(depth).step;
      goto evaluate;
    case kStateDispatch:
      depth = context->depth;
      list = context->list;
      position = cursorAt(depth).position;
      goto dispatch;
    case kStateNext:
      depth = context->depth;
      list = context->list;
      position = cursorAt(depth).position;
      goto next;
    case kStateHandOff:
      goto handOff;
    default:
      context->state = kStateDone;
      return true;
  }

prepare:
  if (context->stepNumber >= context->record->stepCount) goto handOff;
  depth = 0;
  step = context->record->steps[context->stepNumber];

evaluate : {
  const std::uint32_t filter = tables_.Step(step).filterIndex;
  if (filter >= filterCount_) goto handOff;
  bool result;
  bool called = false;
  if (TestBit(bitmap(&ThrowContextOffsets::evaluated), filter)) {
    result = TestBit(bitmap(&ThrowContextOffsets::results), filter);
    cursorAt(depth) = {step, 0, static_cast<std::uint8_t>(result ? 1 : 0), 1};
  } else {
    // The cursor holds the step across the call, so that little stays live in registers.
    SetBit(bitmap(&ThrowContextOffsets::evaluated), filter);
    cursorAt(depth) = {step, 0, 0, 0};
    result = filters_[filter].filter->EvaluateFilter(&context->busContext, context->event);
    called = true;
    Cursor& cursor = cursorAt(depth);
    step = cursor.step;
    if (result) {
      cursor.result = 1;
      SetBit(bitmap(&ThrowContextOffsets::results), tables_.Step(step).filterIndex);
    }
  }
  list = &tables_.Step(step).ListFor(result);
  position = 0;
  const bool empty = list->count == 0;
  if (called && context->firstChild != nullptr) {
    stopAt = empty ? kStateNext : kStateDispatch;
    goto stop;
  }
  if (empty) goto next;
}

dispatch : {
  // Every entry but a stop or a nested step goes on with the next one.
  const DispatchEntry entry = list->entries[position];
  switch (entry.kind) {
    case kEntryStop:
      goto handOff;
    case kEntryDeliverNow: {
      const DispatchTarget& target = tables_.Target(entry.argument);
      std::uint64_t* delivered = bitmap(&ThrowContextOffsets::delivered);
      if (TestBit(delivered, entry.argument) || target.receiverIndex >= receiverCount_) break;
      SetBit(delivered, entry.argument);
      receivers_[target.receiverIndex].Deliver(&context->busContext, context->event, target.parameter);
      if (context->firstChild != nullptr) {
        stopAt = kStateNext;
        goto stop;
      }
      break;
    }
    case kEntryDeliverQueued:
      QueueTarget(context, entry.argument);
      if (context->firstChild != nullptr) {
        stopAt = kStateNext;
        goto stop;
      }
      break;
    case kEntryRunStep:
      if (depth + 1 >= cursorCapacity_) break;
      cursorAt(depth).position = static_cast<std::uint16_t>(position);
      ++depth;
      step = entry.argument;
      goto evaluate;
    default:
      break;
  }
}

next:
  ++position;
  if (position < list->count) goto dispatch;
  if (depth > 0) {
    // Back to the parent's list; the next pass advances the parent.
    --depth;
    const Cursor& parent = cursorAt(depth);
    position = parent.position;
    list = &tables_.Step(parent.step).ListFor(parent.result != 0);
    goto next;
  }
  ++context->stepNumber;
  goto prepare;

stop:
  cursorAt(depth).position = static_cast<std::uint16_t>(position);
  context->depth = depth;
  context->list = list;
  context->state = stopAt;
  return false;

handOff:
  if (context->deferredHead != nullptr) {
    QueueEntry* chain = context->deferredHead;
    context->deferredHead = context->deferredTail = nullptr;
    if (!mainQueue_.Push(&chain->item)) ProcessQueueItem(this, &chain->item, kQueueDestroying);
  }
  return true;  // done: the context is freed without being looked at again
}

[[gnu::always_inline]] inline void EventBus::RunContexts(ThrowContext* root, ThrowContext* current, const void* owner) {
  for (;;) {
    if (ThrowContext* child = current->firstChild) {
      current->firstChild = child->nextSibling;
      child->nextSibling = nullptr;
      child->below = root->top;
      root->top = child;
      current = child;
      continue;
    }
    if (!Advance(current)) continue;
    if (current == root) {
      roots_.Remove(root);
      FreeRoot(root);
      return;
    }
    root->top = current->below;
    FreeContext(current);
    current = root->top;
    if (current->owner != owner) return;  // the invocation that owns it resumes it
  }
}

void EventBus::RunNested(ThrowContext* root, ThrowContext* current, const void* owner) {
  RunContexts(root, current, owner);
}

void EventBus::QVThrowImmediate(IEvent* event) {
  if (event != nullptr) ThrowNow(event, roots_.Find(), false);
}

void EventBus::ThrowNow(IEvent* event, ThrowContext* root, bool fromAsyncQueue, bool* refused) noexcept {
  // Room for the root context in this frame (below). Its address also marks the contexts this
  // invocation runs: no other invocation running at the same time has it.
  alignas(ThrowContext) unsigned char frame[kFrameContextBytes];
  const void* owner = frame;
  // The type is checked before anything is taken: an event nobody needs costs no hold and no block.
  // The tables stay until the bus is destroyed, and finalization clears `dispatching_` before it waits
  // the holds out, so a throw that still gets a hold after reading the flag set is waited for.
  std::uint32_t type = 0;
  const EventTypeRecord* record = ProgramOf(event, &type);
  if (record == nullptr) {
    event->Release();
    return;
  }
  if (root != nullptr) {
    // A throw from a receiver of this thread's dispatch: pushed on top of the thread's stack.
    ThrowContext* context = NewPooledContext(event, record, owner);
    if (context == nullptr) {
      event->Release();
      return;
    }
    context->below = root->top;
    root->top = context;
    RunNested(root, context, owner);
    return;
  }
  // The outermost throw of this thread holds the bus up (its root context gives the hold back); one
  // begun once the bus is stopping or finalized is refused, so that nothing new holds a retiring bus
  // up. An asynchronous queue's worker needs none: finalization joins it before the tables and
  // components go.
  std::int8_t hold = kNoHold;
  if (!fromAsyncQueue && (hold = TakeThrowHold()) == kNoHold) {
    if (refused != nullptr) {
      *refused = true;
    } else {
      event->Release();
    }
    return;
  }
  // The root lies in this frame, which outlives it: RunContexts returns only once the root is done
  // (nested invocations run their own contexts and return to this one). A bus whose blocks are larger
  // takes the root's block from its list like any other.
  ThrowContext* context = contextSize_ <= sizeof frame ? NewContext(frame, false, event, record, owner)
                                                       : NewPooledContext(event, record, owner);
  if (context == nullptr) {
    event->Release();
    GiveThrowHold(hold);
    return;
  }
  context->top = context;
  context->hold = hold;
  roots_.InsertAbsent(context);  // `root` null: the thread has none on this bus
  RunContexts(context, context, owner);
}

void EventBus::QVThrow(IEvent* event) {
  if (event == nullptr) return;
  ThrowContext* root = roots_.Find();
  if (root == nullptr) {
    ThrowNow(event, nullptr, false);
    return;
  }
  ThrowChild(root, event);
}

void EventBus::ThrowChild(ThrowContext* root, IEvent* event) {
  // Thrown from within a dispatch on this thread: it runs once the context on top gets control back.
  if (!NT_SUCCESS(event->Marshal())) {
    event->Release();
    return;
  }
  ThrowContext* top = root->top;
  std::uint32_t type = 0;
  const EventTypeRecord* record = ProgramOf(event, &type);
  ThrowContext* context = record != nullptr ? NewPooledContext(event, record, top->owner) : nullptr;
  if (context == nullptr) {
    event->Release();
    return;
  }
  context->marshalled = true;
  if (top->firstChild == nullptr) {
    top->firstChild = context;
  } else {
    top->lastChild->nextSibling = context;
  }
  top->lastChild = context;
}

bool EventBus::QVThrowUnlessRetiring(IEvent* event) {
  if (event == nullptr) return true;
  // Within a dispatch on this thread the throw joins it, and the running throw holds the bus up.
  if (roots_.Find() != nullptr) {
    QVThrow(event);
    return true;
  }
  bool refused = false;
  ThrowNow(event, nullptr, false, &refused);
  return !refused;
}

bool EventBus::InQVThrowContext() { return roots_.Find() != nullptr; }

void EventBus::QueueTarget(ThrowContext* context, std::uint16_t targetIndex) {
  const DispatchTarget& target = tables_.Target(targetIndex);
  auto* const delivered =
      reinterpret_cast<std::uint64_t*>(reinterpret_cast<unsigned char*>(context) + offsets_.delivered);
  if (TestBit(delivered, targetIndex) || target.receiverIndex >= receiverCount_) return;
  // A target that cannot be queued (the event cannot be copied, or the bus's supply of entries is out:
  // the receivers are behind) is skipped, and counted.
  if (!context->marshalled) {
    if (!NT_SUCCESS(context->event->Marshal())) {
      CountSkippedDelivery();
      return;
    }
    context->marshalled = true;
  }
  QueueEntry* entry = NewQueueEntry();
  if (entry == nullptr) entry = WaitForQueueEntry();
  if (entry == nullptr) {
    CountSkippedDelivery();
    return;
  }
  const ReceiverRecord& receiver = receivers_[target.receiverIndex];
  // The first entry takes over the context's own reference instead of adding one: the context goes
  // on using the event only until its hand-off queues the entries, and is freed right after it
  // without releasing the event. That spares a contended pair of atomic operations per queued event.
  if (context->eventRefLent) {
    context->event->AddRef();
  } else {
    context->eventRefLent = true;
  }
  TakeReference();
  entry->next = nullptr;
  entry->event = context->event;
  entry->receiver = receiver;
  entry->parameter = target.parameter;
  entry->bus = this;
  if (context->deferredHead == nullptr) {
    context->deferredHead = entry;
  } else {
    context->deferredTail->next = entry;
  }
  context->deferredTail = entry;
  SetBit(delivered, targetIndex);
}

QueueEntry* EventBus::NewQueueEntry() {
  void* block = ExAllocateFromLookasideListEx(&entryList_);
  // Every field a queue reads is set by the caller; the scratch area's contents are not defined.
  return block != nullptr ? new (block) QueueEntry : nullptr;
}

void EventBus::FreeQueueEntry(QueueEntry* entry) {
  ExFreeToLookasideListEx(&entryList_, entry);
  // Orders the count given back before the look at the waiter's flag (the waiter sets its flag before it
  // looks at the count): either the waiter sees this entry back or this look sees the waiter.
  FullFence();
  if (roomArmed_.load(std::memory_order_acquire)) [[unlikely]]
    WakeRoomWaitersIfRoom();
}

NTSTATUS EventBus::QVAsyncEventThrow(IEvent* event, std::uint16_t queue) {
  if (event == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_SUCCESS;
  QueueEntry* entry = nullptr;
  ThrowHold hold;
  if (queue > 1) {
    status = STATUS_INVALID_PARAMETER;
  } else if (event->GetEventType() == 0) {
    status = STATUS_QV_EVENT_TYPE_ZERO;
  } else if (stopping_.load(std::memory_order_relaxed) || !hold.Acquire(&throws_) ||
             !dispatching_.load(std::memory_order_acquire)) {
    // A stopping bus takes no new asynchronous event: each would hold the bus up while it waits.
    status = STATUS_UNSUCCESSFUL;
  } else if ((entry = NewQueueEntry()) == nullptr) {
    // The supply of entries is out (the queue's thread is behind), or the pool is: refused, counted.
    CountSkippedDelivery();
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (!NT_SUCCESS(status = event->Marshal())) {
    CountSkippedDelivery();
  }
  if (!NT_SUCCESS(status)) {
    if (entry != nullptr) FreeQueueEntry(entry);
    event->Release();
    return status;
  }
  TakeReference();
  entry->next = nullptr;
  entry->event = event;
  entry->receiver = {};
  entry->bus = this;
  if (!asyncQueues_[queue].Push(&entry->item)) {
    ProcessAsyncEvent(this, &entry->item, kQueueDestroying);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

namespace {

// Bus references a main queue worker has put off giving back, all on the bus whose queue it serves.
struct PutOffReleases {
  EventBus* bus;
  std::uint32_t count;
};
thread_local PutOffReleases tPutOff{};
constexpr std::uint32_t kPutOffReleases = 64;

}  // namespace

void EventBus::PutOffRelease(EventBus* bus) {
  PutOffReleases& putOff = tPutOff;
  if (putOff.bus != bus) {
    GiveBackPutOff();
    putOff.bus = bus;
  }
  if (++putOff.count == kPutOffReleases) GiveBackPutOff();
}

void EventBus::GiveBackPutOff() {
  PutOffReleases& putOff = tPutOff;
  EventBus* bus = putOff.bus;
  const std::uint32_t count = putOff.count;
  putOff = {};
  // Last: it may be the final reference.
  if (count != 0 && bus->DropReference(count) == 0) bus->DestroyOrDefer();
}

void EventBus::SettleQueueWorker(void*) { GiveBackPutOff(); }

namespace {

// The queued delivery this thread is making, and the receiver a finalization of its bus under that
// delivery keeps for it.
struct QueuedDelivery {
  const QueueEntry* entry;
  IComponent* kept;
};
thread_local QueuedDelivery tDelivery{};

}  // namespace

void EventBus::KeepDeliveringReceiver() {
  // Finalized from a queued delivery on this worker (detached, not joined): the entry holds no
  // reference on its receiver, which must outlive the call it is still inside.
  QueuedDelivery& delivery = tDelivery;
  if (delivery.entry == nullptr || delivery.entry->bus != this || delivery.kept != nullptr) return;
  delivery.kept = delivery.entry->receiver.Held();
  delivery.kept->AddRef();
}

void EventBus::ProcessQueueItem(void*, QueueItem* chain, int flag) {
  auto* entry = reinterpret_cast<QueueEntry*>(chain);
  while (entry != nullptr) {
    QueueEntry* next = entry->next;
    EventBus* bus = entry->bus;
    // A receiver of this chain may have finalized the bus (finalization joins the other workers before
    // it releases the components): the rest of the chain is then released undelivered.
    if (flag == kQueueProcess && bus->receiverCount_ != 0) {
      _EVENTBUS_CONTEXT context{static_cast<IEventBus*>(bus), entry->scratch};
      QueuedDelivery& delivery = tDelivery;
      delivery.entry = entry;
      entry->receiver.Deliver(&context, entry->event, entry->parameter);
      delivery.entry = nullptr;
      if (IComponent* kept = std::exchange(delivery.kept, nullptr)) kept->Release();
    }
    entry->event->Release();
    bus->FreeQueueEntry(entry);
    // Last: it may be the final reference. A worker puts it off (the entries after this one hold
    // references of their own); the thread destroying the queue gives it back at once.
    if (flag == kQueueProcess) {
      PutOffRelease(bus);
    } else {
      bus->Release();
    }
    entry = next;
  }
}

void EventBus::ProcessAsyncEvent(void*, QueueItem* chain, int flag) {
  auto* entry = reinterpret_cast<QueueEntry*>(chain);
  while (entry != nullptr) {
    QueueEntry* next = entry->next;
    EventBus* bus = entry->bus;
    IEvent* event = entry->event;
    bus->FreeQueueEntry(entry);
    if (flag == kQueueProcess && event->GetEventType() != 0) {
      bus->ThrowNow(event, nullptr, true);  // QVThrow on a thread with no root context: it runs at once
    } else {
      event->Release();
    }
    bus->Release();
    entry = next;
  }
}

}  // namespace EventBus
