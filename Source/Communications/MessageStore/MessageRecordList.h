#pragma once
// The bookkeeping of the message store: the records in sending order (high-priority records at the
// front, the rest at the back), which of them are due, and an index of event records by transaction
// id. Not thread-safe: the store uses it only on its records queue.
//
// A pass visits the due records in list order, as a walk over the whole list that skips records not
// yet due would, but without touching those: records wait in a set ordered by the time they fall due
// and join the due set (ordered by list position) when a pass finds that time passed. An
// acknowledgement finds its record through the index. Records live in a slab with a free list, and
// move between the sets without reallocating their nodes.

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "Source/Communications/MessageStore/MessageRecord.h"

namespace Communications {

class MessageRecordList {
 public:
  // Resend delay after `retryCount` sends: (retryCount + 1) steps, at most the ceiling.
  MessageRecordList(std::uint64_t resendDelayStepTicks, std::uint64_t maximumResendDelayTicks)
      : step_(resendDelayStepTicks), ceiling_(maximumResendDelayTicks) {}

  void PushFront(MessageRecord record) { Insert(std::move(record), --frontSeq_); }
  void PushBack(MessageRecord record) { Insert(std::move(record), ++backSeq_); }

  // Records in the list, including those marked for removal that the next pass drops.
  std::size_t Length() const { return length_; }
  // Bytes of the records it holds (MessageRecord::bytes), until each leaves its slot.
  std::size_t Bytes() const { return bytes_; }
  // Records the list can hold without growing its storage.
  std::size_t Capacity() const { return slots_.capacity(); }

  // Drops the records marked for removal (the first step of a pass).
  void PurgeMarked();

  // Removes the event record with this transaction id, marked or not; false when there is none. With
  // `message`, a record removed at once hands its message over there instead of destroying it.
  bool RemoveEvent(std::uint64_t transactionID, std::shared_ptr<const CloudProtoMessage>* message = nullptr);

  // Hands due records, in list order, to `block` (RecordAction(MessageRecord&)) until `batchCount`
  // were handed out or a verdict of keepOnError; `now` is the pass's time. Returns the number handed
  // out. keep: sent now, one more retry; remove: sent now, marked for removal; keepOnError: one more
  // error, still due, and the pass ends.
  template <class Block>
  std::uint64_t Pass(std::uint64_t now, std::uint64_t batchCount, Block&& block) {
    PromoteDue(now);
    std::uint64_t handedOut = 0;
    auto it = due_.begin();
    while (handedOut < batchCount && it != due_.end()) {
      ++handedOut;
      const RecordAction action = block(slots_[it->slot].record);
      if (action == RecordAction::keepOnError) {
        ++slots_[it->slot].record.errorCount;
        break;
      }
      it = Apply(it, action, now);
    }
    return handedOut;
  }

  // Pass with the verdicts given for a batch at once: the due records, in list order, up to
  // `batchCount`, go to `block` (void(std::span<const MessageRecord* const>, std::vector<RecordAction>&))
  // together, which gives verdicts for the first of them, in order, ending after all of them or with a
  // keepOnError. Only the records given a verdict are handed out; the others stay as they were.
  template <class Block>
  std::uint64_t PassBatch(std::uint64_t now, std::uint64_t batchCount, Block&& block) {
    PromoteDue(now);
    batch_.clear();
    verdicts_.clear();
    for (auto it = due_.begin(); batch_.size() < batchCount && it != due_.end(); ++it) {
      batch_.push_back(&slots_[it->slot].record);
    }
    if (batch_.empty()) return 0;
    block(std::span<const MessageRecord* const>(batch_.data(), batch_.size()), verdicts_);
    std::uint64_t handedOut = 0;
    auto it = due_.begin();
    for (const RecordAction action : verdicts_) {
      if (handedOut == batch_.size()) break;
      ++handedOut;
      if (action == RecordAction::keepOnError) {
        ++slots_[it->slot].record.errorCount;
        break;
      }
      it = Apply(it, action, now);
    }
    return handedOut;
  }

 private:
  enum class Where : std::uint8_t { free, due, waiting, marked };

  struct Key {
    std::uint64_t dueAt;
    std::int64_t seq;
    std::uint32_t slot;
  };
  // One set type for both orders, so nodes move between the two sets without reallocation.
  struct Order {
    bool byDueTime;
    bool operator()(const Key& a, const Key& b) const {
      if (byDueTime && a.dueAt != b.dueAt) return a.dueAt < b.dueAt;
      return a.seq < b.seq;
    }
  };
  using KeySet = std::set<Key, Order>;

  struct Slot {
    MessageRecord record;
    std::int64_t seq = 0;
    std::uint64_t dueAt = 0;
    Where where = Where::free;
    bool counted = false;  // still part of Length()
  };

  std::uint64_t Delay(std::uint64_t retryCount) const;
  void Insert(MessageRecord record, std::int64_t seq);
  // Applies a verdict of keep or remove to the due record at `it` (sent at `now`), which leaves the due
  // set; returns the next due record.
  KeySet::iterator Apply(KeySet::iterator it, RecordAction action, std::uint64_t now);
  void PromoteDue(std::uint64_t now);
  void Release(std::uint32_t index);

  const std::uint64_t step_;
  const std::uint64_t ceiling_;
  std::int64_t frontSeq_ = 0;
  std::int64_t backSeq_ = 0;
  std::size_t length_ = 0;
  std::size_t bytes_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  KeySet due_{Order{false}};
  KeySet waiting_{Order{true}};
  KeySet::node_type spare_;
  std::vector<std::uint32_t> marked_;
  std::unordered_map<std::uint64_t, std::uint32_t> events_;  // transaction id -> slot
  // PassBatch's scratch, kept to reuse its storage.
  std::vector<const MessageRecord*> batch_;
  std::vector<RecordAction> verdicts_;
};

}  // namespace Communications
