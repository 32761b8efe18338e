#include "Source/Communications/KernelConnection/KernelConnection.h"

#include <string>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Source/Communications/KernelConnection/CloudQueueEntry.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Morvekd/KernelExtension/GatewayLog.h"

namespace Communications {

namespace {

using QueueType = KernelExtension::DataQueueType;

// The operations the log records name: the reader's and the writer's.
constexpr const char* kReader = "processToUserspaceDataQueue()";
constexpr const char* kSend = "sendMessage(_:)";

// Mach codes are 32-bit values; the log shows them as signed decimal numbers.
std::string Signed(kern_return_t code) { return std::to_string(static_cast<std::int32_t>(code)); }

// The reader's wait record: a message header and the trailer the receive appends.
struct Msg {
  mach_msg_header_t msgHdr;
  mach_msg_trailer_t trailer;
};
static_assert(sizeof(Msg) == 32);

}  // namespace

std::shared_ptr<KernelConnection> KernelConnection::init(std::shared_ptr<KernelExtension> gateway, QueueCalls calls) {
  return std::shared_ptr<KernelConnection>(new KernelConnection(std::move(gateway), std::move(calls)));
}

KernelConnection::KernelConnection(std::shared_ptr<KernelExtension> gateway, QueueCalls calls)
    : gateway_(std::move(gateway)),
      calls_(std::move(calls)),
      queue_(Platform::Dispatch::Queue::CreateSerial(kQueueLabel)) {}

// No reader runs here (it holds the connection), and passes still to come find the connection gone.
KernelConnection::~KernelConnection() {
  running_.store(false);
  releaseQueues();
}

void KernelConnection::setProcessor(std::shared_ptr<KernelConnectionMessageProcessor> processor) {
  std::lock_guard guard(processorLock_);
  processor_ = std::move(processor);
}

std::shared_ptr<KernelConnectionMessageProcessor> KernelConnection::processor() const {
  std::lock_guard guard(processorLock_);
  return processor_;
}

KernelConnection::Counters KernelConnection::counters() const {
  std::lock_guard guard(countersLock_);
  return counters_;
}

void KernelConnection::establish() {
  std::lock_guard lifecycle(lifecycleLock_);
  if (running_.exchange(true)) return;
  establishInternal(++generation_);
}

void KernelConnection::establishInternal(std::uint64_t generation) {
  std::lock_guard guard(establishLock_);
  if (!running_.load() || generation != generation_.load()) return;
  dispatchGroup_.Enter();
  releaseQueues();
  auto toKernel = MappedDataQueue::connect(*gateway_, QueueType::cloudConnectionToKernel);
  KernelExtension::Result<MappedDataQueue> toUserspace = std::unexpected(KernelExtensionError::allocationFailure());
  if (toKernel) toUserspace = MappedDataQueue::connect(*gateway_, QueueType::cloudConnectionToUserspace);
  if (toKernel && toUserspace) {
    {
      std::lock_guard sendGuard(sendLock_);
      toKernel_ = std::move(*toKernel);
    }
    toUserspace_ = std::move(*toUserspace);
    if (running_.load()) processToUserspaceDataQueue();
  } else if (running_.load()) {
    // What did map is released with the results; the next pass maps both again.
    scheduleRetry(generation);
  }
  dispatchGroup_.Leave();
}

void KernelConnection::scheduleRetry(std::uint64_t generation) {
  queue_->AsyncAfter(Platform::TicksFromSeconds(kRetryDelaySeconds), [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->establishInternal(generation);
  });
}

void KernelConnection::processToUserspaceDataQueue() {
  dispatchGroup_.Enter();
  queue_->Async([self = shared_from_this()] {
    self->readEntries();
    self->dispatchGroup_.Leave();
  });
}

kern_return_t KernelConnection::waitForToUserspaceDataQueueData(std::uint32_t timeoutMs) {
  if (toUserspace_.memory() == nullptr || toUserspace_.notifyPort() == 0) return MACH_RCV_PORT_DIED;
  Msg msg{};
  return mach_msg(&msg.msgHdr, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof msg, toUserspace_.notifyPort(), timeoutMs,
                  MACH_PORT_NULL);
}

void KernelConnection::readEntries() {
  std::vector<std::uint8_t> buffer(kMaxEntrySize);
  IODataQueueMemory* const queue = toUserspace_.memory();
  auto count = [this](std::uint64_t Counters::*field) {
    std::lock_guard guard(countersLock_);
    ++(counters_.*field);
  };
  // The reader's own index into the queue. Only a peek that meets a head framing no entry moves it (to
  // the newest entry: what lay between cannot be found any more), so a move tells of lost entries.
  const bool hasHeader = toUserspace_.size() >= DATA_QUEUE_MEMORY_HEADER_SIZE;
  auto head = [&] { return hasHeader ? std::atomic_ref(queue->head).load(std::memory_order_relaxed) : 0u; };
  while (running_.load()) {
    const std::uint32_t headBefore = head();
    if (calls_.peek(queue) == nullptr) {
      if (head() != headBefore) {
        count(&Counters::unreadable);
        GatewayLog::Error(kReader,
                          "Kernel communications queue held an entry that could not be framed: skipped to the newest");
      }
      const kern_return_t waited = waitForToUserspaceDataQueueData(kWaitTimeoutMs);
      if (!running_.load()) break;  // terminate() woke the wait
      if (waited == MACH_RCV_TIMED_OUT) continue;
      if (waited != KERN_SUCCESS) {
        GatewayLog::Error(kReader, "Error while waiting for data from queue: " + Signed(waited));
        reestablishAfterFailure();
        break;
      }
    }
    std::uint32_t size = kMaxEntrySize;
    const kern_return_t dequeued = calls_.dequeue(queue, buffer.data(), &size);
    if (dequeued == kIOReturnNoSpace) {
      GatewayLog::Error(kReader, "Event was too large to dequeue from kernel communications: " + std::to_string(size));
      calls_.dequeue(queue, nullptr, nullptr);
      count(&Counters::tooLarge);
      continue;
    }
    if (dequeued == kIOReturnUnderrun) {
      GatewayLog::Debug(kReader, "Failed to dequeue event from kernel communications as there was no data");
      continue;
    }
    if (dequeued != kIOReturnSuccess) {
      GatewayLog::Error(kReader, "Failed to dequeue event from kernel communications: " + Signed(dequeued));
      // Left in place, the entry would fail again at once and for ever: skip it. A queue that cannot
      // even skip is unusable; map it anew.
      const kern_return_t skipped = calls_.dequeue(queue, nullptr, nullptr);
      count(&Counters::unreadable);
      if (skipped != kIOReturnSuccess && skipped != kIOReturnUnderrun) {
        GatewayLog::Error(kReader, "Failed to skip an unreadable kernel entry: " + Signed(skipped));
        reestablishAfterFailure();
        break;
      }
      continue;
    }
    const auto entry = CloudQueueEntry::Parse(std::span<const std::uint8_t>(buffer.data(), size));
    if (!entry) {
      // Empty, or too short for its event type.
      GatewayLog::Write(GatewayLog::Level::info, kReader, "Invalid data size: " + std::to_string(size));
      count(&Counters::tooShort);
      continue;
    }
    // Counted once the receiver is decided: an entry counted while none was set is never handed to a
    // processor set afterwards.
    const auto processor = this->processor();
    count(&Counters::delivered);
    if (processor) {
      processor->processKernelMessage(entry->eventType, Bytes(entry->payload.begin(), entry->payload.end()));
    }
  }
}

void KernelConnection::reestablishAfterFailure() {
  {
    std::lock_guard guard(establishLock_);
    releaseQueues();
  }
  {
    std::lock_guard guard(countersLock_);
    ++counters_.reestablishments;
  }
  if (running_.load()) scheduleRetry(generation_.load());
}

void KernelConnection::releaseQueues() {
  toUserspace_.release();
  std::lock_guard guard(sendLock_);
  toKernel_.release();
}

void KernelConnection::terminate() {
  std::lock_guard lifecycle(lifecycleLock_);
  running_.store(false);
  ++generation_;
  {
    // A pass under way finishes first; then the reader, if any, is woken from its wait.
    std::lock_guard guard(establishLock_);
    toUserspace_.wakeReceiver();
  }
  dispatchGroup_.Wait();
  std::lock_guard guard(establishLock_);
  releaseQueues();
}

bool KernelConnection::sendMessage(const CloudProtoMessage& message) {
  if (!running_.load()) return false;
  const auto* event = message.As<CloudProtoEvent>();
  if (event == nullptr) return false;
  const std::size_t size = CloudQueueEntry::kTypeSize + event->eventData.size();
  if (size > kMaxEntrySize) {
    GatewayLog::Error(kSend, "Message is too large to enqueue: " + std::to_string(size));
    return false;
  }
  Bytes entry = CloudQueueEntry::Build(event->eventType, event->eventData);
  kern_return_t written;
  {
    std::lock_guard guard(sendLock_);
    if (!toKernel_) return false;
    written = IODataQueueEnqueue(toKernel_.memory(), entry.data(), static_cast<std::uint32_t>(entry.size()));
  }
  if (written != kIOReturnSuccess) {
    GatewayLog::Error(kSend, "Failed to enqueue message: " + Signed(written));
    return false;
  }
  // Nothing is kept for another attempt when the doorbell fails: the entry is in the queue already.
  (void)gateway_->dataQueueDataAvailable(QueueType::cloudConnectionToKernel);
  return true;
}

}  // namespace Communications
