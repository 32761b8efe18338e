#pragma once

// A batched hand-off to a queue: producers put items under a short lock, and one block on the queue
// takes them all at once. A burst costs one scheduled block (one wake-up of the queue's thread), not
// one per item.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace Platform::Dispatch {

template <class Item>
class Inbox {
 public:
  // Adds `item`. True when the caller must schedule the block that takes the items: once `threshold`
  // items wait and no such block is scheduled since the last Take.
  bool Put(Item item, std::size_t threshold = 1) {
    std::lock_guard lock(lock_);
    items_.push_back(std::move(item));
    return items_.size() >= threshold && !std::exchange(scheduled_, true);
  }

  // Put for several items at once, in their order, under one lock; leaves `items` empty.
  bool PutAll(std::vector<Item>& items, std::size_t threshold = 1) {
    std::lock_guard lock(lock_);
    items_.insert(items_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    items.clear();
    return items_.size() >= threshold && !std::exchange(scheduled_, true);
  }

  // Takes every waiting item, in the order they were put; a later Put schedules anew.
  std::vector<Item> Take() {
    std::vector<Item> taken;
    std::lock_guard lock(lock_);
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    taken.swap(items_);
    scheduled_ = false;
    return taken;
  }

  // Takes the oldest `limit` items at most into `out` (emptied first). True when none is left, so a
  // later Put schedules anew; while items are left, the block that takes them counts as scheduled still,
  // and its caller must see to it that they are taken (by another call, a Take, or a block it schedules).
  bool TakeSome(std::size_t limit, std::vector<Item>& out) {
    out.clear();
    std::lock_guard lock(lock_);
    // Taken items stay in place until the rest is gone: moving the tail forward at every call would
    // cost a long backlog, taken a few at a time, time quadratic in its length.
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(head_);
    const std::size_t n = std::min(limit, items_.size() - head_);
    out.assign(std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
    head_ += n;
    if (head_ < items_.size()) return false;
    items_.clear();
    head_ = 0;
    scheduled_ = false;
    return true;
  }

 private:
  std::mutex lock_;
  std::vector<Item> items_;  // under lock_; those before head_ were taken already
  std::size_t head_ = 0;     // under lock_
  bool scheduled_ = false;   // a block that takes the items is scheduled (under lock_)
};

}  // namespace Platform::Dispatch
