#include "Source/Communications/MessageStore/MessageRecordList.h"

#include <algorithm>

namespace Communications {

std::uint64_t MessageRecordList::Delay(std::uint64_t retryCount) const {
  // (retryCount + 1) steps, computed so that a huge retry count cannot overflow past the ceiling.
  if (step_ == 0 || retryCount >= ceiling_ / step_) return ceiling_;
  return std::min(ceiling_, (retryCount + 1) * step_);
}

void MessageRecordList::Insert(MessageRecord record, std::int64_t seq) {
  std::uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& slot = slots_[index];
  slot.record = std::move(record);
  slot.seq = seq;
  slot.dueAt = 0;
  slot.counted = true;
  ++length_;
  bytes_ += slot.record.bytes;
  if (slot.record.kind == MessageRecord::Kind::event) events_[slot.record.transactionID] = index;
  // A record never sent is due at once; one with a send history waits for its delay.
  const bool due = !slot.record.lastSendTime.has_value();
  KeySet& target = due ? due_ : waiting_;
  if (!due) {
    slot.dueAt = *slot.record.lastSendTime + Delay(slot.record.retryCount);
  }
  slot.where = due ? Where::due : Where::waiting;
  if (!spare_.empty()) {
    spare_.value() = Key{slot.dueAt, seq, index};
    target.insert(std::move(spare_));
  } else {
    target.insert(Key{slot.dueAt, seq, index});
  }
}

MessageRecordList::KeySet::iterator MessageRecordList::Apply(KeySet::iterator it, RecordAction action,
                                                             std::uint64_t now) {
  const std::uint32_t index = it->slot;
  MessageRecord& record = slots_[index].record;
  record.lastSendTime = now;
  auto next = std::next(it);
  auto node = due_.extract(it);
  if (action == RecordAction::remove) {
    record.needsRemoval = true;
    slots_[index].where = Where::marked;
    marked_.push_back(index);
    spare_ = std::move(node);  // keeps the node for the next insertion
  } else {
    ++record.retryCount;
    node.value().dueAt = now + Delay(record.retryCount);
    slots_[index].dueAt = node.value().dueAt;
    slots_[index].where = Where::waiting;
    waiting_.insert(std::move(node));
  }
  return next;
}

void MessageRecordList::PromoteDue(std::uint64_t now) {
  // Due when the time since the last send is more than the delay: dueAt strictly before now.
  while (!waiting_.empty() && waiting_.begin()->dueAt < now) {
    auto node = waiting_.extract(waiting_.begin());
    slots_[node.value().slot].where = Where::due;
    due_.insert(std::move(node));
  }
}

void MessageRecordList::Release(std::uint32_t index) {
  Slot& slot = slots_[index];
  if (slot.counted) --length_;
  bytes_ -= slot.record.bytes;
  slot.counted = false;
  slot.where = Where::free;
  slot.record = MessageRecord{};
  free_.push_back(index);
}

void MessageRecordList::PurgeMarked() {
  for (const std::uint32_t index : marked_) {
    const MessageRecord& record = slots_[index].record;
    if (record.kind == MessageRecord::Kind::event) {
      if (auto found = events_.find(record.transactionID); found != events_.end() && found->second == index) {
        events_.erase(found);
      }
    }
    Release(index);
  }
  marked_.clear();
}

bool MessageRecordList::RemoveEvent(std::uint64_t transactionID, std::shared_ptr<const CloudProtoMessage>* message) {
  const auto found = events_.find(transactionID);
  if (found == events_.end()) return false;
  const std::uint32_t index = found->second;
  events_.erase(found);
  Slot& slot = slots_[index];
  switch (slot.where) {
    case Where::due:
      spare_ = due_.extract(Key{0, slot.seq, index});
      break;
    case Where::waiting:
      spare_ = waiting_.extract(Key{slot.dueAt, slot.seq, index});
      break;
    case Where::marked:
      // Stays listed until the next pass drops it, but no longer counts.
      --length_;
      slot.counted = false;
      return true;
    case Where::free:
      return false;
  }
  if (message != nullptr) *message = std::move(slot.record.message);
  Release(index);
  return true;
}

}  // namespace Communications
