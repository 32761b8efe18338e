#include "Source/Actors/Bridge/BusBridge.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "Platform/KernelClient/KernelClient.h"
#include "Source/Actors/Bridge/EntryDelivery.h"
#include "Source/Actors/Bridge/StatisticsText.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Source/Core/PackagedEvent/PackagedEvent.h"
#include "Source/Events/ObjectLayer/QVPackagedEvent.h"
#include "Source/Morvekd/KernelExtension/GatewayLog.h"

namespace {

using QueueType = KernelExtension::DataQueueType;

constexpr const char* kReader = "processToUserspaceDataQueue()";
constexpr const char* kWriter = "processEventQueue()";
constexpr const char* kReceiver = "processEvent(_:bus:parameter:)";

std::mutex gGatewayLock;
std::shared_ptr<KernelExtension> gGateway;

std::mutex gBridgeLock;
std::weak_ptr<BusBridge> gBridge;

std::shared_ptr<KernelExtension> Gateway() {
  std::lock_guard guard(gGatewayLock);
  return gGateway != nullptr ? gGateway : KernelExtension::shared();
}

std::string Hex32(kern_return_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(KernReturnValue(code)));
  return text;
}

// The wait record of a receive on a queue's port: a header and its trailer.
struct Msg {
  mach_msg_header_t msgHdr;
  mach_msg_trailer_t trailer;
};
static_assert(sizeof(Msg) == 32);

kern_return_t Receive(std::uint32_t port, std::uint32_t timeoutMs) {
  Msg msg{};
  return mach_msg(&msg.msgHdr, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof msg, port, timeoutMs, MACH_PORT_NULL);
}

}  // namespace

std::shared_ptr<BusBridge> busBridge() {
  std::lock_guard guard(gBridgeLock);
  return gBridge.lock();
}

BusBridge::BusBridge(Key, void* context, std::shared_ptr<KernelExtension> gateway)
    : QVFComponent(context),
      gateway_(std::move(gateway)),
      queue_(Platform::Dispatch::Queue::CreateSerial(kQueueLabel)),
      writerQueue_(Platform::Dispatch::Queue::CreateSerial(kWriterQueueLabel)),
      doorbellQueue_(Platform::Dispatch::Queue::CreateSerial(kDoorbellQueueLabel)) {}

BusBridge::~BusBridge() {
  // The loops hold the bridge while they run, so none runs now; a start pass may still have left
  // mappings when the bridge was never stopped.
  starts_ = 0;
  stopLoops();
}

std::shared_ptr<BusBridge> BusBridge::initWithContext(void* context) {
  auto bridge = std::make_shared<BusBridge>(Key{}, context, Gateway());
  std::lock_guard guard(gBridgeLock);
  gBridge = bridge;
  return bridge;
}

void BusBridge::useGateway(std::shared_ptr<KernelExtension> gateway) {
  std::lock_guard guard(gGatewayLock);
  gGateway = std::move(gateway);
}

// --- life cycle

bool BusBridge::start() {
  std::lock_guard guard(startLock_);
  // Started already (by the bus of another configuration, say): mapping the queues again would pull them
  // from under the loops that use them.
  if (starts_++ != 0) return true;
  running_.store(true);
  startInternal(++generation_);
  return true;
}

bool BusBridge::stop() {
  std::lock_guard guard(startLock_);
  // The bridge is one object for the whole process: while a reload retires the configuration that
  // started it first, the next configuration's bus has started it too and still needs it.
  if (starts_ > 1) {
    --starts_;
    return true;
  }
  starts_ = 0;
  stopLoops();
  return true;
}

void BusBridge::stopLoops() {
  running_.store(false);
  ++generation_;
  // Releasing the ports wakes a loop blocked in a receive on them at once.
  {
    std::lock_guard guard(toUserspaceLock_);
    toUserspace_.wakeReceiver();
  }
  {
    std::lock_guard guard(eventQueueLock_);
    toKernel_.wakeReceiver();
    readerRoom_.notify_all();
  }
  {
    std::lock_guard guard(pauseLock_);
    pauseWake_.notify_all();
  }
  // The reader may wait for room on the bus, before an entry or inside the throw of one.
  EventBus::EventBus::WakeRoomWaiters();
  dispatchGroup_.Wait();
  // No loop runs now; bus threads may still write, so queue 1 goes under the memory queue's lock.
  {
    std::lock_guard guard(eventQueueLock_);
    toKernel_.release();
  }
  std::lock_guard guard(toUserspaceLock_);
  toUserspace_.release();
}

void BusBridge::startInternal(std::uint64_t generation) {
  // In the group before the check, so a stop either sees this pass through or makes it do nothing.
  dispatchGroup_.Enter();
  if (!running_.load() || generation != generation_.load()) {
    dispatchGroup_.Leave();
    return;
  }
  // Queue 2 is not tried when queue 1 fails; a half success is released, and the next pass maps both.
  auto toKernel = MappedDataQueue::connect(*gateway_, QueueType::busBridgeToKernel);
  auto toUserspace = toKernel ? MappedDataQueue::connect(*gateway_, QueueType::busBridgeToUserspace)
                              : KernelExtension::Result<MappedDataQueue>(std::unexpected(toKernel.error()));
  if (toKernel && toUserspace) {
    const bool ports = toKernel->notifyPort() != 0 && toUserspace->notifyPort() != 0;
    {
      std::lock_guard guard(eventQueueLock_);
      toKernel_ = std::move(*toKernel);
      toKernelLost_ = false;
    }
    {
      std::lock_guard guard(toUserspaceLock_);
      toUserspace_ = std::move(*toUserspace);
    }
    if (running_.load() && ports) {
      processToUserspaceDataQueue();
      processEventQueue();
    }
  } else if (running_.load()) {
    queue_->AsyncAfter(kRetryTicks, [weak = weak_from_this(), generation] {
      if (auto self = weak.lock()) self->startInternal(generation);
    });
  }
  dispatchGroup_.Leave();
}

bool BusBridge::pause(std::uint64_t ticks) {
  Platform::Clock& clock = Platform::CurrentClock();
  std::unique_lock guard(pauseLock_);
  clock.WaitUntil(pauseWake_, guard, clock.DeadlineAfter(ticks), [&] { return !running_.load(); });
  return running_.load();
}

// --- towards user space

void BusBridge::processToUserspaceDataQueue() {
  dispatchGroup_.Enter();
  queue_->Async([self = shared_from_this()] { self->readerLoop(); });
}

void BusBridge::readerLoop() {
  std::vector<std::uint8_t> buffer(QVPackagedEvent::maxSize());
  // An entry taken from the kernel's queue has been accepted: should the bus's supply run out under its
  // throw (the daemon's own events took the reserve meanwhile), its targets wait for room, not skipped.
  const EventBus::PatientThrows patient(running_);
  while (running_.load()) {
    if (IODataQueuePeek(toUserspace_.memory()) == nullptr) {
      const kern_return_t waited = waitForToUserspaceDataQueueData(kToUserspaceDataQueueTimeoutMs);
      if (!running_.load()) break;
      if (waited == MACH_RCV_TIMED_OUT) continue;
      if (waited != KERN_SUCCESS) {
        GatewayLog::Error(kReader, "Error while waiting for data from queue: " +
                                       std::to_string(static_cast<std::int32_t>(KernReturnValue(waited))));
        if (!reestablishQueues()) break;
        continue;
      }
    }
    // An entry waits. Without a bus to throw it on (the stop has begun: the bus is retiring) it stays in
    // the kernel's queue, which bounds and counts what it cannot hold, instead of being read here only to
    // be dropped; the reader looks again after a pause that a stop ends at once.
    std::shared_ptr<QVFEventBus> bus = busForEntries();
    if (bus == nullptr) {
      if (!pause(kRetryTicks)) break;
      continue;
    }
    // Likewise while the daemon has no room to pass the entry on: it waits in the kernel's queue.
    if (!waitForRoom(*bus)) break;
    dequeueOne(buffer.data(), std::move(bus));
  }
  dispatchGroup_.Leave();
}

// The bus the reader throws on: its own configuration's, else (a reload retired that one) the current
// one's; none once the stop has begun.
std::shared_ptr<QVFEventBus> BusBridge::busForEntries() const {
  std::shared_ptr<QVFEventBus> bus = QVFEventBus::initWithConfigurationContext(configurationContext());
  return bus != nullptr ? bus : QVFEventBus::shared();
}

bool BusBridge::waitForRoom(const QVFEventBus& bus) {
  auto* const core = dynamic_cast<EventBus::EventBus*>(bus.busComponent());
  for (;;) {
    // A look at a flag, not the lock that the delivering bus threads take.
    if (queueOverMark_.load(std::memory_order_acquire)) {
      std::unique_lock guard(eventQueueLock_);
      readerWaitsForQueue_ = true;
      readerRoom_.wait(
          guard, [&] { return !running_.load() || !queueOverMark_.load(std::memory_order_relaxed) || toKernelLost_; });
      readerWaitsForQueue_ = false;
      if (std::exchange(toKernelLost_, false) && running_.load()) {
        guard.unlock();
        if (!reestablishQueues()) return false;
        continue;
      }
    }
    if (!running_.load()) return false;
    if (core == nullptr || core->HasRoomForIntake()) return true;
    // Woken by the entry given back that brings the supply down to half its intake mark, or by a stop.
    // A bus that stops waits for no room: the entry goes to the current bus, if any (DeliverEntry).
    if (!core->WaitForIntakeRoom(running_)) return running_.load();
  }
}

void BusBridge::noteQueueMarkLocked() {
  const std::size_t entriesMark = eventQueue_.MaxEntries() / kReaderMarkShare;
  const std::size_t bytesMark = eventQueue_.MaxBytes() / kReaderMarkShare;
  if (eventQueue_.Size() >= entriesMark || eventQueue_.Bytes() >= bytesMark) {
    queueOverMark_.store(true, std::memory_order_release);
  } else if (eventQueue_.Size() <= entriesMark / 2 && eventQueue_.Bytes() <= bytesMark / 2 &&
             queueOverMark_.load(std::memory_order_relaxed)) {
    queueOverMark_.store(false, std::memory_order_release);
    if (readerWaitsForQueue_) readerRoom_.notify_all();
  }
}

kern_return_t BusBridge::waitForToUserspaceDataQueueData(std::uint32_t timeoutMs) {
  if (!toUserspace_ || toUserspace_.notifyPort() == 0) return MACH_RCV_PORT_DIED;
  return Receive(toUserspace_.notifyPort(), timeoutMs);
}

// The queue's port or mapping went bad: the kernel side dropped it, for example with its connection,
// and queue 1 of the pair went with it (a kernel side that comes back maps both anew; writing on into
// the old queue 1 would lose every event). Gives both back and maps the pair anew, every 5 seconds until
// it works or the bridge stops; meanwhile routed events wait in the memory queue.
bool BusBridge::reestablishQueues() {
  {
    std::lock_guard guard(eventQueueLock_);
    toKernel_.release();
  }
  {
    std::lock_guard guard(toUserspaceLock_);
    toUserspace_.release();
  }
  while (running_.load()) {
    auto toKernel = MappedDataQueue::connect(*gateway_, QueueType::busBridgeToKernel);
    auto toUserspace = toKernel ? MappedDataQueue::connect(*gateway_, QueueType::busBridgeToUserspace)
                                : KernelExtension::Result<MappedDataQueue>(std::unexpected(toKernel.error()));
    if (toKernel && toUserspace && toKernel->notifyPort() != 0 && toUserspace->notifyPort() != 0) {
      {
        std::lock_guard guard(eventQueueLock_);
        toKernel_ = std::move(*toKernel);
        toKernelLost_ = false;
      }
      {
        std::lock_guard guard(toUserspaceLock_);
        toUserspace_ = std::move(*toUserspace);
      }
      processEventQueue();
      return running_.load();
    }
    if (!pause(kRetryTicks)) break;
  }
  return false;
}

void BusBridge::dequeueOne(std::uint8_t* buffer, std::shared_ptr<QVFEventBus> bus) {
  IODataQueueMemory* memory = toUserspace_.memory();
  std::uint32_t size = static_cast<std::uint32_t>(QVPackagedEvent::maxSize());
  const kern_return_t result = IODataQueueDequeue(memory, buffer, &size);
  if (result == kIOReturnNoSpace) {
    GatewayLog::Error(kReader, "Event was too large to dequeue from bus bridge: " + std::to_string(size));
    IODataQueueDequeue(memory, nullptr, nullptr);
    received_.fetch_add(1);
    tooLarge_.fetch_add(1);
    return;
  }
  if (result == kIOReturnUnderrun) {
    GatewayLog::Debug(kReader, "Failed to dequeue event from bus bridge as there was no data");
    return;
  }
  if (result != kIOReturnSuccess) {
    // The queue skips a corrupt head to its tail, so the next turn does not meet it again.
    GatewayLog::Error(kReader, "Failed to dequeue event from bus bridge: " + Hex32(result));
    received_.fetch_add(1);
    unreadable_.fetch_add(1);
    return;
  }
  // Taken from the kernel: from here on it is passed on or counted among the drops.
  received_.fetch_add(1);
  if (size == 0) {
    GatewayLog::Write(GatewayLog::Level::info, kReader, "Invalid data size: " + std::to_string(size));
    emptyEntries_.fetch_add(1);
    return;
  }
  // The entry is checked against the size the queue gave: what does not unpack from exactly these bytes
  // is dropped. A bus that began retiring since it was looked up refuses the throw, and the entry, read
  // already, is dropped and counted (noBus) unless another bus is current.
  switch (DeliverEntry(std::span(buffer, size), bus)) {
    case EntryOutcome::thrown:
      break;
    case EntryOutcome::empty:
      emptyEntries_.fetch_add(1);
      break;
    case EntryOutcome::malformed:
      malformed_.fetch_add(1);
      break;
    case EntryOutcome::noBus:
      noBus_.fetch_add(1);
      break;
  }
}

// --- towards the kernel

void BusBridge::processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                             std::uint32_t) {
  // Packaged straight from the core event; the buffer is written into queue 1 as it is, and copied only
  // when the event has to wait.
  IEvent* core = event != nullptr ? event->event() : nullptr;
  _PACKAGED_EVENT* packaged = nullptr;
  std::uint32_t size = 0;
  if (core == nullptr || bus == nullptr || !NT_SUCCESS(PackageEvent(bus->busComponent(), core, &packaged, &size)) ||
      packaged == nullptr || size == 0) {
    PackageEventFree(packaged);
    // An empty entry tells the kernel nothing; the event is dropped and counted instead.
    notPackaged_.fetch_add(1);
    return;
  }
  const std::unique_ptr<_PACKAGED_EVENT, void (*)(_PACKAGED_EVENT*)> owned(packaged, &PackageEventFree);
  auto* bytes = reinterpret_cast<std::uint8_t*>(packaged);
  bool ring = false, kick = false;
  std::size_t dropped = 0;
  {
    // On this bus thread, under the lock: the order in which the delivering threads take it is the
    // order of arrival, kept from here on.
    std::lock_guard guard(eventQueueLock_);
    // Straight into the kernel's queue only when no older event waits: events keep their order.
    if (toKernel_ && eventQueue_.Empty() && IODataQueueEnqueue(toKernel_.memory(), bytes, size) == kIOReturnSuccess) {
      ring = claimDoorbellLocked(1);
    } else {
      parkLocked(ParkedEvents::Entry(bytes, bytes + size), dropped);
      kick = claimWriterLocked();
    }
  }
  if (dropped != 0) {
    GatewayLog::Error(kReceiver,
                      "Event queue is full: dropping the oldest waiting events (" + std::to_string(dropped) + " now)");
  }
  if (ring) ringDoorbell(/*onCaller=*/true);
  if (kick) launchWriter();
}

// Appends to the memory queue; `dropped` is set when this starts a burst of drops at its bounds (a log
// line as a burst begins, and one with its total once it ends: when the writer gets an event through).
void BusBridge::parkLocked(ParkedEvents::Entry entry, std::size_t& dropped) {
  const std::size_t count = eventQueue_.Push(std::move(entry));
  noteQueueMarkLocked();
  if (count == 0) return;
  queueOverflow_.fetch_add(count);
  if (!inDropBurst_) dropped = count;
  inDropBurst_ = true;
  burstDrops_ += count;
}

// True when the caller is to start the writer: events wait, queue 1 is there and no writer runs.
bool BusBridge::claimWriterLocked() {
  if (writerScheduled_ || !running_.load() || !toKernel_ || eventQueue_.Empty()) return false;
  writerScheduled_ = true;
  return true;
}

void BusBridge::processEventQueue() {
  bool claimed = false;
  {
    std::lock_guard guard(eventQueueLock_);
    claimed = claimWriterLocked();
  }
  if (claimed) launchWriter();
}

void BusBridge::launchWriter() {
  dispatchGroup_.Enter();
  writerQueue_->Async([self = shared_from_this()] { self->writerLoop(); });
}

void BusBridge::writerLoop() {
  std::uint32_t roomWaitMs = kFirstRoomWaitMs;
  for (;;) {
    bool idle = false, full = false, ring = false, progress = false;
    std::uint64_t burstEnded = 0;  // the total of a burst of drops that this batch ended
    std::vector<std::size_t> neverFit;
    std::uint32_t roomPort = 0;
    {
      // A batch of waiting events per hold of the lock: each its own write, in order, as long as they fit.
      std::lock_guard guard(eventQueueLock_);
      std::uint64_t written = 0;
      for (std::size_t turn = 0; turn < kWriterBatch; ++turn) {
        if (!running_.load() || !toKernel_ || eventQueue_.Empty()) {
          writerScheduled_ = false;
          idle = true;
          break;
        }
        const ParkedEvents::Entry& head = eventQueue_.Front();
        const kern_return_t result = IODataQueueEnqueue(toKernel_.memory(), const_cast<std::uint8_t*>(head.data()),
                                                        static_cast<std::uint32_t>(head.size()));
        if (result != kIOReturnSuccess && result != kIOReturnBadArgument) {
          full = true;
          roomPort = toKernel_.notifyPort();
          break;
        }
        if (result == kIOReturnSuccess) {
          ++written;
        } else {
          neverFit.push_back(head.size());
        }
        eventQueue_.PopFront();
        if (inDropBurst_) burstEnded = std::exchange(burstDrops_, 0);
        inDropBurst_ = false;
      }
      progress = written != 0 || !neverFit.empty();
      if (written != 0) ring = claimDoorbellLocked(written);
      noteQueueMarkLocked();
    }
    if (burstEnded != 0) {
      GatewayLog::Error(kWriter, "Event queue has room again: dropped " + std::to_string(burstEnded) +
                                     " of the oldest waiting events in all");
    }
    for (const std::size_t size : neverFit) {
      neverFits_.fetch_add(1);
      GatewayLog::Error(
          kWriter, "Dropped an event of " + std::to_string(size) + " bytes that the kernel's queue can never hold");
    }
    if (ring) ringDoorbell(/*onCaller=*/true);
    if (idle) {
      dispatchGroup_.Leave();
      return;
    }
    // The wait for room starts short again after every batch that got an event through.
    if (progress) roomWaitMs = kFirstRoomWaitMs;
    if (full) {
      if (!waitForRoom(roomPort, roomWaitMs)) {
        std::lock_guard guard(eventQueueLock_);
        toKernelLost_ = true;
        readerRoom_.notify_all();
      }
      roomWaitMs = std::min(roomWaitMs * 2, kLongestRoomWaitMs);
    }
  }
}

// Waits for the kernel's wake-up on queue 1's port, at most `timeoutMs`; when the port cannot be waited
// on, waits out the time on the clock instead, so a full queue is never spun on.
bool BusBridge::waitForRoom(std::uint32_t port, std::uint32_t timeoutMs) {
  const kern_return_t result = port != 0 ? Receive(port, timeoutMs) : MACH_RCV_INVALID_NAME;
  if (result == KERN_SUCCESS || result == MACH_RCV_TIMED_OUT) return true;
  pause(Platform::TicksFromMilliseconds(timeoutMs));
  return port == 0;
}

// --- the doorbell

bool BusBridge::claimDoorbellLocked(std::uint64_t written) {
  unannounced_ += written;
  if (ringing_) return false;
  ringing_ = true;
  return true;
}

void BusBridge::ringDoorbell(bool onCaller) {
  for (;;) {
    std::uint64_t covered = 0;
    {
      std::lock_guard guard(eventQueueLock_);
      covered = std::exchange(unannounced_, 0);
      if (covered == 0) {
        ringing_ = false;
        return;
      }
    }
    // The ring tells the kernel of every entry written before it begins.
    if (!gateway_->dataQueueDataAvailable(QueueType::busBridgeToKernel)) {
      // The entries stand in the kernel's queue unannounced: the next ring covers them, 5 seconds on
      // (writes meanwhile leave the ring to it), so a kernel that refuses the call is not called in a loop.
      {
        std::lock_guard guard(eventQueueLock_);
        unannounced_ += covered;
      }
      doorbellQueue_->AsyncAfter(kRetryTicks, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->ringDoorbell(/*onCaller=*/false);
      });
      return;
    }
    sent_.fetch_add(covered);
    if (onCaller) {
      // What was written during this ring is the doorbell queue's to announce: a bus thread rings once.
      {
        std::lock_guard guard(eventQueueLock_);
        if (unannounced_ == 0) {
          ringing_ = false;
          return;
        }
      }
      doorbellQueue_->Async([self = shared_from_this()] { self->ringDoorbell(/*onCaller=*/false); });
      return;
    }
  }
}

// --- statistics

std::string BusBridge::informationAndStatistics() {
  const auto kernel = gateway_->busBridgeStatistics();
  if (!kernel) return BusBridgeStatisticsText(std::nullopt);
  const Drops d = drops();
  // Every entry taken from the kernel that was not passed on, by cause, so that what was received is
  // what was sent, what waits, and these rows with the bus's and the components' own.
  std::vector<::Statistics::LossRow> rows{
      {"Event Queue Overflow", d.queueOverflow}, {"Events Not Packaged", d.notPackaged},
      {"Never Fit Kernel Queue", d.neverFits},   {"Empty Entries", d.emptyEntries},
      {"Malformed Entries", d.malformed},        {"Oversized Entries", d.tooLarge},
      {"Unreadable Entries", d.unreadable},      {"Entries Without Bus", d.noBus}};
  return BusBridgeStatisticsText(
      BridgeFigures{kernel->sent, kernel->received, sent_.load(), received_.load(), eventQueueSize(), std::move(rows)});
}

BusBridge::Statistics BusBridge::statistics() const { return {sent_.load(), received_.load()}; }

BusBridge::Drops BusBridge::drops() const {
  return {notPackaged_.load(), queueOverflow_.load(), neverFits_.load(),  emptyEntries_.load(),
          malformed_.load(),   tooLarge_.load(),      unreadable_.load(), noBus_.load()};
}

std::size_t BusBridge::eventQueueSize() {
  std::lock_guard guard(eventQueueLock_);
  return eventQueue_.Size();
}

void BusBridge::setEventQueueLimits(std::size_t maxEntries, std::size_t maxBytes) {
  std::lock_guard guard(eventQueueLock_);
  eventQueue_.SetLimits(maxEntries, maxBytes);
  noteQueueMarkLocked();
}

bool BusBridge::bridging() {
  bool mapped = false;
  {
    std::lock_guard guard(eventQueueLock_);
    mapped = static_cast<bool>(toKernel_);
  }
  return mapped && running_.load();
}
