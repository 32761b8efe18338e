// Dispatch of thrown events: throw contexts, their state machine, and the queue routines.

#include <cstring>

#include "Source/Core/EventBus/EventBus.h"
#include "Source/Core/EventBus/ThrowContext.h"
#include "Source/Core/Sync/ThreadIdentity.h"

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

}  // namespace

const EventTypeRecord* EventBus::ProgramOf(IEvent* event, std::uint32_t* type) const {
  if (!dispatching_.load(std::memory_order_acquire)) return nullptr;
  *type = event->GetEventType();
  if (*type == 0) return nullptr;
  const EventTypeRecord* record = tables_.Find(*type);
  return record != nullptr && record->stepCount > 0 ? record : nullptr;
}

ThrowContext* EventBus::NewContext(IEvent* event, std::uint32_t type, const EventTypeRecord* record,
                                   const void* owner) {
  auto* block = static_cast<unsigned char*>(ExAllocateFromLookasideListEx(&contextList_));
  if (block == nullptr) return nullptr;
  auto* context = new (block) ThrowContext{};
  context->owner = owner;
  context->threadId = QvCurrentThreadId();
  context->event = event;
  context->eventType = type;
  context->record = record;
  context->state = kStatePrepare;
  context->cursors = reinterpret_cast<Cursor*>(block + cursorOffset_);
  context->cursorCapacity = cursorCapacity_;
  context->cursors[0] = {};
  context->delivered = reinterpret_cast<std::uint64_t*>(block + deliveredOffset_);
  context->evaluated = reinterpret_cast<std::uint64_t*>(block + evaluatedOffset_);
  context->result = reinterpret_cast<std::uint64_t*>(block + resultOffset_);
  std::memset(context->delivered, 0, (std::size_t{targetWords_} + 2u * filterWords_) * sizeof(std::uint64_t));
  context->busContext = {static_cast<IEventBus*>(this), context->scratch};
  return context;
}

void EventBus::FreeContext(ThrowContext* context) {
  // Children not yet run (only when dispatch is abandoned) and undelivered entries go with it.
  while (ThrowContext* child = context->firstChild) {
    context->firstChild = child->nextSibling;
    FreeContext(child);
  }
  while (QueueEntry* entry = context->deferredHead) {
    context->deferredHead = entry->next;
    entry->receiver->Held()->Release();
    entry->event->Release();
    FreeQueueEntry(entry);
    Release();
  }
  if (!context->eventRefLent) context->event->Release();
  context->~ThrowContext();
  ExFreeToLookasideListEx(&contextList_, context);
}

void EventBus::QVThrowImmediate(IEvent* event) {
  if (event != nullptr) ThrowNow(event, roots_.Find(), false);
}

void EventBus::ThrowNow(IEvent* event, ThrowContext* root, bool fromAsyncQueue, bool* refused) {
  const char invocation = 0;  // its address marks the contexts this invocation runs
  const void* owner = &invocation;
  // The type is checked before anything is taken: an event nobody needs costs no hold and no block.
  // The tables stay until the bus is destroyed, and finalization clears `dispatching_` before it closes
  // the rundown, so a throw that still gets the hold after reading the flag set is waited for.
  std::uint32_t type = 0;
  const EventTypeRecord* record = ProgramOf(event, &type);
  // The outermost throw of this thread holds the rundown (its root context releases it); one begun
  // once the bus is stopping or finalized is refused, so that nothing new holds a retiring bus up. An
  // asynchronous queue's worker needs none: finalization joins it before the tables and components go.
  const bool outermost = root == nullptr && !fromAsyncQueue;
  if (record == nullptr) {
    event->Release();
    return;
  }
  if (outermost && (stopping_.load(std::memory_order_relaxed) || !QvAcquireRundown(&throws_))) {
    if (refused != nullptr) {
      *refused = true;
    } else {
      event->Release();
    }
    return;
  }
  ThrowContext* context = NewContext(event, type, record, owner);
  if (context == nullptr) {
    event->Release();
    if (outermost) QvReleaseRundown(&throws_);
    return;
  }
  if (root == nullptr) {
    context->top = context;
    context->holdsRundown = outermost;
    if (!NT_SUCCESS(roots_.Insert(context))) {
      FreeRoot(context);
      return;
    }
    root = context;
  } else {
    context->below = root->top;
    root->top = context;
  }
  RunContexts(root, context, owner);
}

void EventBus::FreeRoot(ThrowContext* root) {
  const bool holdsRundown = root->holdsRundown;
  FreeContext(root);
  if (holdsRundown) QvReleaseRundown(&throws_);  // last: finalization may go on from here
}

void EventBus::QVThrow(IEvent* event) {
  if (event == nullptr) return;
  ThrowContext* root = roots_.Find();
  if (root == nullptr) {
    ThrowNow(event, nullptr, false);
    return;
  }
  // Thrown from within a dispatch on this thread: it runs once the context on top gets control back.
  if (!NT_SUCCESS(event->Marshal())) {
    event->Release();
    return;
  }
  ThrowContext* top = root->top;
  std::uint32_t type = 0;
  const EventTypeRecord* record = ProgramOf(event, &type);
  ThrowContext* context = record != nullptr ? NewContext(event, type, record, top->owner) : nullptr;
  if (context == nullptr) {
    event->Release();
    return;
  }
  context->marshalled = true;
  if (top->lastChild == nullptr) {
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

void EventBus::RunContexts(ThrowContext* root, ThrowContext* current, const void* owner) {
  for (;;) {
    if (ThrowContext* child = current->firstChild) {
      current->firstChild = child->nextSibling;
      if (current->firstChild == nullptr) current->lastChild = nullptr;
      child->nextSibling = nullptr;
      child->below = root->top;
      root->top = child;
      current = child;
      continue;
    }
    Step(current);
    if (current->state != kStateDone) continue;
    root->top = current->below;
    if (current == root) {
      roots_.Remove(root);
      FreeRoot(root);
      return;
    }
    FreeContext(current);
    current = root->top;
    if (current->owner != owner) return;  // the invocation that owns it resumes it
  }
}

void EventBus::Step(ThrowContext* context) {
  switch (context->state) {
    case kStatePrepare: {
      if (context->stepNumber >= context->record->stepCount) {
        context->state = kStateHandOff;
        break;
      }
      context->depth = 0;
      context->cursors[0] = {context->record->steps[context->stepNumber], 0, 0, 0};
      context->state = kStateEvaluate;
      break;
    }
    case kStateEvaluate: {
      Cursor& cursor = context->cursors[context->depth];
      if (cursor.step >= tables_.StepCount()) {
        context->state = kStateHandOff;
        break;
      }
      const DispatchStep& step = tables_.Step(cursor.step);
      const std::uint32_t filter = step.filterIndex;
      if (filter >= filterCount_) {
        context->state = kStateHandOff;
        break;
      }
      bool result;
      if (TestBit(context->evaluated, filter)) {
        result = TestBit(context->result, filter);
        cursor.resultFromCache = 1;
      } else {
        result = filters_[filter].filter->EvaluateFilter(&context->busContext, context->event);
        SetBit(context->evaluated, filter);
        if (result) SetBit(context->result, filter);
        cursor.resultFromCache = 0;
      }
      cursor.result = result ? 1 : 0;
      context->list = &step.ListFor(result);
      cursor.position = 0;
      context->state = context->list->count > 0 ? kStateDispatch : kStateNext;
      break;
    }
    case kStateDispatch:
      RunEntry(context);
      break;
    case kStateNext: {
      Cursor& cursor = context->cursors[context->depth];
      ++cursor.position;
      if (cursor.position < context->list->count) {
        context->state = kStateDispatch;
      } else if (context->depth > 0) {
        --context->depth;
        const Cursor& parent = context->cursors[context->depth];
        context->list = &tables_.Step(parent.step).ListFor(parent.result != 0);
      } else {
        ++context->stepNumber;
        context->state = kStatePrepare;
      }
      break;
    }
    case kStateHandOff:
      if (context->deferredHead != nullptr) {
        QueueEntry* chain = context->deferredHead;
        context->deferredHead = context->deferredTail = nullptr;
        if (!mainQueue_.Push(&chain->item)) ProcessQueueItem(this, &chain->item, kQueueDestroying);
      }
      context->state = kStateDone;
      break;
    default:
      context->state = kStateDone;
      break;
  }
}

void EventBus::RunEntry(ThrowContext* context) {
  const Cursor& cursor = context->cursors[context->depth];
  const DispatchEntry entry = context->list->entries[cursor.position];
  context->state = kStateNext;  // every entry but a stop or a nested step goes on with the next one
  switch (entry.kind) {
    case kEntryStop:
      context->state = kStateHandOff;
      return;
    case kEntryDeliverNow: {
      if (entry.argument >= tables_.TargetCount()) return;
      const DispatchTarget& target = tables_.Target(entry.argument);
      context->lastReceiver = target.receiverIndex;
      context->lastParameter = target.parameter;
      if (TestBit(context->delivered, entry.argument) || target.receiverIndex >= receiverCount_) return;
      SetBit(context->delivered, entry.argument);
      receivers_[target.receiverIndex].Deliver(&context->busContext, context->event, target.parameter);
      return;
    }
    case kEntryDeliverQueued:
      QueueTarget(context, entry.argument);
      return;
    case kEntryRunStep:
      if (entry.argument >= tables_.StepCount() || context->depth + 1 >= context->cursorCapacity) return;
      ++context->depth;
      context->cursors[context->depth] = {entry.argument, 0, 0, 0};
      context->state = kStateEvaluate;
      return;
    default:
      return;
  }
}

void EventBus::QueueTarget(ThrowContext* context, std::uint16_t targetIndex) {
  if (targetIndex >= tables_.TargetCount()) return;
  const DispatchTarget& target = tables_.Target(targetIndex);
  context->lastReceiver = target.receiverIndex;
  context->lastParameter = target.parameter;
  if (TestBit(context->delivered, targetIndex) || target.receiverIndex >= receiverCount_) return;
  if (!context->marshalled) {
    if (!NT_SUCCESS(context->event->Marshal())) return;
    context->marshalled = true;
  }
  QueueEntry* entry = NewQueueEntry();
  if (entry == nullptr) return;
  const ReceiverRecord& receiver = receivers_[target.receiverIndex];
  receiver.Held()->AddRef();
  // The first entry takes over the context's own reference instead of adding one: the context goes
  // on using the event only until its hand-off queues the entries, and is freed right after it
  // without releasing the event. That spares a contended pair of atomic operations per queued event.
  if (context->eventRefLent) {
    context->event->AddRef();
  } else {
    context->eventRefLent = true;
  }
  AddRefImpl();
  entry->next = nullptr;
  entry->event = context->event;
  entry->receiver = &receiver;
  entry->parameter = target.parameter;
  entry->bus = this;
  if (context->deferredTail == nullptr) {
    context->deferredHead = entry;
  } else {
    context->deferredTail->next = entry;
  }
  context->deferredTail = entry;
  SetBit(context->delivered, targetIndex);
}

QueueEntry* EventBus::NewQueueEntry() {
  void* block = ExAllocateFromLookasideListEx(&entryList_);
  return block != nullptr ? new (block) QueueEntry{} : nullptr;
}

void EventBus::FreeQueueEntry(QueueEntry* entry) { ExFreeToLookasideListEx(&entryList_, entry); }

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
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    status = event->Marshal();
  }
  if (!NT_SUCCESS(status)) {
    if (entry != nullptr) FreeQueueEntry(entry);
    event->Release();
    return status;
  }
  AddRefImpl();
  entry->next = nullptr;
  entry->event = event;
  entry->receiver = nullptr;
  entry->bus = this;
  if (!asyncQueues_[queue].Push(&entry->item)) {
    ProcessAsyncEvent(this, &entry->item, kQueueDestroying);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

void EventBus::ProcessQueueItem(void*, QueueItem* chain, int flag) {
  auto* entry = reinterpret_cast<QueueEntry*>(chain);
  while (entry != nullptr) {
    QueueEntry* next = entry->next;
    EventBus* bus = entry->bus;
    if (flag == kQueueProcess) {
      _EVENTBUS_CONTEXT context{static_cast<IEventBus*>(bus), entry->scratch};
      entry->receiver->Deliver(&context, entry->event, entry->parameter);
    }
    entry->receiver->Held()->Release();
    entry->event->Release();
    bus->FreeQueueEntry(entry);
    bus->Release();  // last: it may be the final reference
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
