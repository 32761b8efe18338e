#pragma once
// Carries the cloud traffic between the kernel extension and the cloud communication component over
// the kernel's cloud data-queue pair: a reader hands every entry of the queue towards user space
// (type 4, the kernel's telemetry) to the processor, and sendMessage writes the cloud's events into the
// queue towards the kernel (type 3) and rings the kernel's doorbell.
//
// Mapping failures are retried every 5 seconds (on the current clock) while the connection runs. The
// reader waits on the queue's port 5 seconds at a time; when the wait fails (the port died, for
// example because the kernel side went away) the mappings are released and the connection is
// re-established after 5 seconds, so telemetry resumes once the kernel is back. Mappings and ports are
// released, never just forgotten, on every retry and on terminate.
//
// The reader and the retries hold the connection (the reader strongly, for as long as it runs):
// terminate() before letting the last reference go.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Dispatch/Dispatch.h"
#include "Source/Communications/Protocol/CloudProtoMessage.h"
#include "Source/Morvekd/KernelExtension/KernelExtension.h"
#include "Source/Morvekd/KernelExtension/MappedDataQueue.h"

namespace Communications {

// Receives the entries read from the kernel, one at a time, in queue order, on the reader.
class KernelConnectionMessageProcessor {
 public:
  virtual ~KernelConnectionMessageProcessor() = default;
  virtual void processKernelMessage(std::uint32_t eventType, Bytes payload) = 0;
};

// What the reader does with the mapped queue towards user space; the data-queue calls by default
// (tests substitute failures the real queue cannot produce on demand).
struct KernelQueueCalls {
  std::function<IODataQueueEntry*(IODataQueueMemory*)> peek = IODataQueuePeek;
  std::function<kern_return_t(IODataQueueMemory*, void*, std::uint32_t*)> dequeue = IODataQueueDequeue;
};

class KernelConnection : public std::enable_shared_from_this<KernelConnection> {
 public:
  static constexpr const char* kQueueLabel = "com.quorvantine.morvekd.kernel-connection";
  static constexpr std::uint32_t kWaitTimeoutMs = 5000;
  static constexpr std::uint64_t kRetryDelaySeconds = 5;
  // The largest entry, its 4-byte type included: one packaged event.
  static constexpr std::uint32_t kMaxEntrySize = 65536;

  using QueueCalls = KernelQueueCalls;

  // What the reader has met since the connection was made.
  struct Counters {
    std::uint64_t delivered = 0;         // entries handed to the processor (or dropped without one)
    std::uint64_t tooShort = 0;          // entries of 0 to 3 bytes, skipped
    std::uint64_t tooLarge = 0;          // entries above kMaxEntrySize, removed unread
    std::uint64_t unreadable = 0;        // entries skipped after a failed dequeue, and unframed runs skipped
    std::uint64_t reestablishments = 0;  // re-establishments after the reader failed
  };

  static std::shared_ptr<KernelConnection> init(std::shared_ptr<KernelExtension> gateway = KernelExtension::shared(),
                                                QueueCalls calls = {});
  ~KernelConnection();
  KernelConnection(const KernelConnection&) = delete;
  KernelConnection& operator=(const KernelConnection&) = delete;

  // Set before establish(), cleared after terminate(); without one, entries are read and dropped.
  void setProcessor(std::shared_ptr<KernelConnectionMessageProcessor> processor);
  std::shared_ptr<KernelConnectionMessageProcessor> processor() const;

  // Starts running and maps both queues (the first attempt on the calling thread); does nothing when
  // already running. Waits for a terminate() under way on another thread to finish first.
  void establish();
  // Stops running, wakes the reader, waits until every establishment pass and the reader have left,
  // and releases both mappings and ports. A retry that fires later does nothing.
  void terminate();
  bool running() const { return running_.load(); }

  // Writes one CloudProtoEvent into the queue towards the kernel as {type, data} and rings the
  // kernel's doorbell. False (with nothing written) when not running, for any other message, for an
  // entry above 65536 bytes (logged), while the queue is not mapped, or when the write fails (logged,
  // for example when the kernel's queue is full).
  bool sendMessage(const CloudProtoMessage& message);

  Counters counters() const;

 private:
  KernelConnection(std::shared_ptr<KernelExtension> gateway, QueueCalls calls);

  void establishInternal(std::uint64_t generation);
  void scheduleRetry(std::uint64_t generation);
  void processToUserspaceDataQueue();
  void readEntries();
  kern_return_t waitForToUserspaceDataQueueData(std::uint32_t timeoutMs);
  // After a failed wait or an unusable queue: release the mappings and map again after the delay.
  void reestablishAfterFailure();
  void releaseQueues();

  const std::shared_ptr<KernelExtension> gateway_;
  const QueueCalls calls_;
  const std::shared_ptr<Platform::Dispatch::Queue> queue_;
  Platform::Dispatch::Group dispatchGroup_;
  std::atomic<bool> running_{false};
  // Changes with every establish() and terminate(), so a retry scheduled for an earlier run does nothing.
  std::atomic<std::uint64_t> generation_{0};
  // establish() and terminate() one at a time: an establish() that overlapped a terminate() would map
  // and start a reader while terminate() still waits for the old reader and then releases the queues
  // under the new one.
  std::mutex lifecycleLock_;

  // Serialises establishment passes, releases and the reader's hand-over of the mappings.
  std::mutex establishLock_;
  MappedDataQueue toUserspace_;  // read only by the reader while it runs
  // The queue towards the kernel; sendMessage writes under this lock, so a release never unmaps
  // memory that a write is using.
  std::mutex sendLock_;
  MappedDataQueue toKernel_;

  mutable std::mutex processorLock_;
  std::shared_ptr<KernelConnectionMessageProcessor> processor_;

  mutable std::mutex countersLock_;
  Counters counters_;
};

}  // namespace Communications
