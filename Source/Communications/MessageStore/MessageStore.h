#pragma once
// The in-memory queue of everything the daemon still has to send to the cloud: events the kernel
// handed up, until the cloud acknowledges their transaction id, and acknowledgements of the cloud's
// events, until sent once. It decides when a record is due again (each send waits longer, up to a
// ceiling) and hands due records to its caller in batches. Nothing is written to disk.
//
// Every change of the record list runs on the store's serial queue. Additions and acknowledgements
// return at once and change the list later on that queue; the capacity check reads only atomic counts
// (the records counted and the additions still waiting), so the kernel reader never waits for the
// queue. They wait in an inbox, in submission order, that a block on the queue empties (a burst costs
// one block and one wake-up of the queue's thread, not one each) a few at a time, giving the queue up
// to a pass that waits for it; every pass empties the inbox first. A pass runs synchronously on the
// queue; its execution block therefore must not wait for anything that needs the queue. Acknowledged
// events' messages are freed off the queue, by the next addEvent or the next pass that hands nothing
// out.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Source/Communications/MessageStore/MessageRecord.h"
#include "Source/Communications/Protocol/NetworkData.h"
#include "Source/Core/ObjectUtils/QVDAtomicInteger.h"

namespace Communications {

class MessageStore {
 public:
  enum class Error { overflow };

  static constexpr const char* kQueueLabel = "com.quorvantine.morvekd.MessageStore.records";
  static constexpr double kMinimumResendDelay = 32.0;   // seconds: step of the resend delay
  static constexpr double kMaximumResendDelay = 256.0;  // seconds: its ceiling
  static constexpr std::int64_t kDefaultMaxCapacity = 20000;
  // Bytes the records may hold together (their data and a fixed cost each, kRecordBytes): 20000
  // records of the kernel's largest entry (64 KiB) would otherwise be 1.3 GB held for a cloud that is
  // not there. Ordinary telemetry (a few hundred bytes an event) fills the record bound first.
  static constexpr std::int64_t kDefaultMaxBytes = 16 << 20;
  // What one record costs beside its data: the record, its message and their bookkeeping.
  static constexpr std::size_t kRecordBytes = 256;

  // Decides on one handed-out record: its message, retry count and error count.
  using ExecutionBlock = std::function<RecordAction(const std::shared_ptr<const CloudProtoMessage>& message,
                                                    std::uint64_t retryCount, std::uint64_t errorCount)>;

  MessageStore();
  ~MessageStore();
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  // Stores a kernel event under a new transaction id (1, 2, 3, ... per process); a high-priority event
  // goes to the front of the list, before every other record. Fails with overflow, changing nothing,
  // when the counted size and the additions still waiting for the queue have reached maxCapacity(), or
  // when the record would take the bytes they hold past maxBytes(). A full store refuses what comes:
  // the records it holds were accepted from the kernel and wait for the cloud's acknowledgement.
  std::expected<void, Error> addEvent(std::uint32_t eventType, Bytes eventData, bool isHighPriority);
  // Stores an acknowledgement of the cloud's event `transactionID`, at the back of the list.
  std::expected<void, Error> addAck(std::uint64_t transactionID);

  // One pass, synchronously on the store's queue: drops the records marked for removal, then hands due
  // records in list order to `block` until `batchCount` were handed out or a verdict of keepOnError
  // ends the pass. Returns the number handed out.
  std::uint64_t process(std::uint64_t batchCount, const ExecutionBlock& block);

  // Decides on a batch at once: verdicts for the first records of the batch, in order, ending after
  // all of them or with a keepOnError.
  using BatchExecutionBlock =
      std::function<void(std::span<const MessageRecord* const> batch, std::vector<RecordAction>& verdicts)>;
  // process, with the due records of the pass (up to `batchCount`) given to `block` together, so that
  // it can send them together. Only the records given a verdict count as handed out; the others stay
  // due, in their place, for the next pass.
  std::uint64_t processBatch(std::uint64_t batchCount, const BatchExecutionBlock& block);

  // Later, on the store's queue: removes the event record with this transaction id and calls
  // `completion` there with true, or with false when no event record had it. While as many ids as
  // maxCapacity() wait for the queue, `completion` runs at once, here, with false and nothing changes. The queue's
  // block may run on the thread of a pass (or of another waiter for the queue), so `completion` must not depend on the
  // thread it runs on. Acknowledgement records
  // are never removed this way: the cloud's transaction ids and ours are separate number spaces.
  void processAcknowledgement(std::uint64_t transactionID, std::function<void(bool)> completion);
  // processAcknowledgement for several ids at once, in order, as one operation of the store's queue:
  // `completion` runs once there, with how many of them removed an event record and how many did not
  // (or at once, here, with none removed, under the same bound as processAcknowledgement).
  void processAcknowledgements(std::vector<std::uint64_t> transactionIDs,
                               std::function<void(std::uint64_t removed, std::uint64_t ignored)> completion);

  // "Message Store", the records the list holds without growing its storage, and the counted size.
  std::string displayString() const;

  std::int64_t maxCapacity() const;
  void setMaxCapacity(std::int64_t capacity);
  std::int64_t maxBytes() const;
  void setMaxBytes(std::int64_t bytes);
  // Bytes the records hold, those still waiting for the queue included.
  std::int64_t heldBytes() const;
  // Records as last counted (added, or counted by a pass or an acknowledgement).
  std::int64_t size() const;
  // Records refused because the store was full (in records or in bytes), since it was made.
  std::uint64_t refusedCount() const;

  // The process-wide source of event transaction ids; its value is the last id handed out.
  static QVDAtomicInteger& lastTransactionID();

 private:
  // What the queue's blocks use; shared with them, so a block that runs after the store is gone finds
  // it still whole.
  struct State;

  bool admit(std::size_t bytes);
  void submit(MessageRecord record, bool atFront);
  // Puts an addition or acknowledgement into the inbox; the first one of a burst schedules the block
  // that empties it.
  template <class Operation>
  void enqueue(Operation operation);
  // Runs `run(records, now)` as one pass on the store's queue, after the marked records were dropped.
  template <class RunPass>
  std::uint64_t pass(RunPass&& run);

  std::shared_ptr<State> state_;
  std::shared_ptr<Platform::Dispatch::Queue> recordsQueue_;
};

}  // namespace Communications
