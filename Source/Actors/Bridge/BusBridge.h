#pragma once
// BusBridge joins the daemon's event bus to the kernel's over the bus-bridge data-queue pair:
// - a reader loop takes the packaged events the kernel puts into queue 2 (towards user space), checks
//   each against the size the queue gave, rebuilds it as a core event and throws it on the bus;
// - as a receiver it packages every event the bus routes to it and writes it whole into queue 1
//   (towards the kernel), on the delivering bus thread. While queue 1 is not mapped, is full, or older
//   events still wait, events wait in a bounded memory queue in arrival order, and a writer loop feeds
//   them to the kernel as room appears. The kernel's doorbell announces every written entry: one ring
//   covers every entry written before it began, so while a ring is under way the writes behind it wait
//   for the next ring instead of ringing each on its own.
// It is an event source and a receiver at once, hosted on the bus by
// SwiftComponent::EventSourceReceiver as a process singleton (row 0x41F of the program's class table).
//
// Threads: the reader loop and the mapping retries run on kQueueLabel; the writer loop runs on a serial
// queue of its own so the reader's waits never hold it up; every change of the memory queue and every
// write into queue 1 runs under one short lock on the writing thread (a bus thread or the writer); the
// doorbell call runs outside it, first on the thread whose write found no ring under way, and, when
// more was written during that ring, on kDoorbellQueueLabel until every entry is announced.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Source/Actors/Bridge/ParkedEvents.h"
#include "Source/Events/ObjectLayer/QVFComponent.h"
#include "Source/Morvekd/KernelExtension/KernelExtension.h"
#include "Source/Morvekd/KernelExtension/MappedDataQueue.h"

class BusBridge : public QVFComponent,
                  public QVFEventSourceProtocol,
                  public QVFEventReceiverProtocol,
                  public std::enable_shared_from_this<BusBridge> {
  struct Key {};

 public:
  static constexpr const char* kQueueLabel = "com.quorvantine.morvekd.bus-bridge";
  static constexpr const char* kWriterQueueLabel = "com.quorvantine.morvekd.bus-bridge.writer";
  static constexpr const char* kDoorbellQueueLabel = "com.quorvantine.morvekd.bus-bridge.doorbell";
  // The reader's wait on queue 2's port; a stop also ends it at once.
  static constexpr std::uint32_t kToUserspaceDataQueueTimeoutMs = 5000;
  // Pause before mapping again, and before ringing again after a doorbell call failed.
  static constexpr std::uint64_t kRetryTicks = Platform::TicksFromSeconds(5);
  // While queue 1 is full the writer waits for the kernel's wake-up on queue 1's port, at most this long
  // (doubling from the first to the longest), then tries again.
  static constexpr std::uint32_t kFirstRoomWaitMs = 1;
  static constexpr std::uint32_t kLongestRoomWaitMs = 200;
  // Bounds of the memory queue; beyond them the oldest waiting events are dropped.
  static constexpr std::size_t kDefaultEventQueueEntries = 8192;
  static constexpr std::size_t kDefaultEventQueueBytes = 16u << 20;
  // The reader takes no entry from the kernel while the memory queue holds a quarter of either bound or
  // more, and waits until it is down to half that (README: the marks).
  static constexpr std::size_t kReaderMarkShare = 4;
  // Waiting events the writer moves into queue 1 per hold of the lock (bus threads wait that long).
  static constexpr std::size_t kWriterBatch = 64;

  struct Statistics {
    std::uint64_t sent;      // packaged events written into queue 1 and announced to the kernel by a
                             // doorbell that succeeded
    std::uint64_t received;  // entries taken from queue 2: thrown on the bus, or dropped and counted in
                             // drops() (empty, malformed, too large, unreadable, no bus)
  };
  // What was dropped instead of passed on, by cause.
  struct Drops {
    std::uint64_t notPackaged;    // routed events that could not be packaged (over 65536 bytes among them)
    std::uint64_t queueOverflow;  // oldest waiting events dropped at the memory queue's bounds
    std::uint64_t neverFits;      // packaged events larger than queue 1 can ever hold
    std::uint64_t emptyEntries;   // queue-2 entries of 0 bytes
    std::uint64_t malformed;      // queue-2 entries that do not unpack
    std::uint64_t tooLarge;       // queue-2 entries over 65536 bytes
    std::uint64_t unreadable;     // queue-2 entries whose framing was corrupt
    std::uint64_t noBus;          // queue-2 entries read just as their bus began retiring, with none after it
  };

  BusBridge(Key, void* context, std::shared_ptr<KernelExtension> gateway);
  ~BusBridge() override;

  // The bridge of the configuration `context`; it also becomes the process's busBridge().
  static std::shared_ptr<BusBridge> initWithContext(void* context);
  // The gateway that bridges constructed from now on use (tests, tools); nullptr: the process's own.
  static void useGateway(std::shared_ptr<KernelExtension> gateway);

  // Maps both queues and starts both loops; while a mapping fails it tries again every 5 seconds.
  // Answers true. Starts and stops pair up: the bridge is one object for the process, so during a
  // reload the next configuration's bus starts it before the retired one's bus stops it, and it keeps
  // running until every start has had its stop.
  bool start() override;
  // Ends both loops (at once, without waiting out a time-out), releases both mappings and ports, and
  // answers true; while another start still holds, it only gives this one back. Waiting events stay for
  // the next start.
  bool stop() override;
  void processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                    std::uint32_t parameter) override;

  // The bridge's part of the statistics text.
  std::string informationAndStatistics();

  Statistics statistics() const;
  Drops drops() const;
  // Number of events waiting in the memory queue.
  std::size_t eventQueueSize();
  void setEventQueueLimits(std::size_t maxEntries, std::size_t maxBytes);
  // True while both queues are mapped (the loops run).
  bool bridging();
  // For tests: every write toward the kernel waits while the returned lock is held, and so does every bus
  // thread delivering to the bridge (a bridge slower than the kernel's flood).
  std::unique_lock<std::mutex> holdWritesForTests() { return std::unique_lock(eventQueueLock_); }

 private:
  void startInternal(std::uint64_t generation);
  void stopLoops();

  // Reader.
  void processToUserspaceDataQueue();
  void readerLoop();
  // Back-pressure: waits until the daemon has room to pass an entry on (the memory queue below its mark,
  // `bus`'s supply of queue entries below its intake mark); false once stopped.
  bool waitForRoom(const QVFEventBus& bus);
  // Sets queueOverMark_ from the memory queue after each change: on at the reader's mark, off (waking the
  // reader) once down to half of it.
  void noteQueueMarkLocked();
  kern_return_t waitForToUserspaceDataQueueData(std::uint32_t timeoutMs);
  std::shared_ptr<QVFEventBus> busForEntries() const;
  void dequeueOne(std::uint8_t* buffer, std::shared_ptr<QVFEventBus> bus);
  bool reestablishQueues();

  // Writer and the memory queue (the *Locked ones under eventQueueLock_).
  void parkLocked(ParkedEvents::Entry entry, std::size_t& dropped);
  bool claimWriterLocked();
  void processEventQueue();
  void launchWriter();
  void writerLoop();
  // Queue 1's port, read with the queue under eventQueueLock_ (a stale name is never reused: a receive
  // on it fails at once). False when the port died: the kernel side went with the pair.
  bool waitForRoom(std::uint32_t port, std::uint32_t timeoutMs);

  // Doorbell. Counts `written` entries as written into queue 1; true when the caller is to ring (no ring
  // is under way), after which it calls ringDoorbell.
  bool claimDoorbellLocked(std::uint64_t written);
  // Rings until every entry written so far is announced: on the calling thread once, then, when more
  // was written meanwhile, on doorbellQueue_ (`onCaller`); on doorbellQueue_ itself, as long as there is
  // more. A failed ring leaves its entries to the next one, 5 seconds later.
  void ringDoorbell(bool onCaller);

  // Waits on the current clock for `ticks` or until stop; false when stopped.
  bool pause(std::uint64_t ticks);

  const std::shared_ptr<KernelExtension> gateway_;
  std::mutex startLock_;  // start and stop, one at a time
  std::uint32_t starts_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> generation_{0};  // a start pass or retry of an earlier start does nothing
  Platform::Dispatch::Group dispatchGroup_;
  const std::shared_ptr<Platform::Dispatch::Queue> queue_;
  const std::shared_ptr<Platform::Dispatch::Queue> writerQueue_;
  const std::shared_ptr<Platform::Dispatch::Queue> doorbellQueue_;

  // Guards queue 1, the memory queue and the doorbell's state; held only for a few writes at a time,
  // never across a call into the kernel or a wait.
  std::mutex eventQueueLock_;
  // Queue 1: under eventQueueLock_.
  MappedDataQueue toKernel_;
  // Queue 2: replaced by the start pass before the reader starts, by the reader, and by stop after it
  // ended, each under toUserspaceLock_; read without it by the reader, which alone replaces it meanwhile.
  std::mutex toUserspaceLock_;
  MappedDataQueue toUserspace_;

  // Under eventQueueLock_.
  ParkedEvents eventQueue_{kDefaultEventQueueEntries, kDefaultEventQueueBytes};
  bool writerScheduled_ = false;
  bool inDropBurst_ = false;
  std::uint64_t burstDrops_ = 0;  // events the present burst of drops has dropped so far
  bool readerWaitsForQueue_ = false;
  std::atomic<bool> queueOverMark_{false};  // the reader holds off; changed under eventQueueLock_
  std::condition_variable readerRoom_;      // the memory queue drained to the reader's mark, or a stop
  std::uint64_t unannounced_ = 0;           // entries written into queue 1 that no ring begun after them covers
  bool ringing_ = false;                    // a thread rings (or a retry is due): writes leave the ring to it
  // Queue 1's port died under the writer: the reader, which may be waiting for the memory queue that
  // only a new queue 1 drains, maps the pair anew (it alone notices queue 2's port dying otherwise).
  bool toKernelLost_ = false;

  std::mutex pauseLock_;
  std::condition_variable pauseWake_;

  std::atomic<std::uint64_t> sent_{0}, received_{0};
  std::atomic<std::uint64_t> notPackaged_{0}, queueOverflow_{0}, neverFits_{0}, emptyEntries_{0}, malformed_{0},
      tooLarge_{0}, unreadable_{0}, noBus_{0};
};

// The most recently constructed bus bridge while it lives (the statistics service reads it), or nil.
std::shared_ptr<BusBridge> busBridge();
