#pragma once
// The bus bridge's memory queue of packaged events waiting for room in the kernel's queue: first in,
// first out, bounded by a number of entries and a number of bytes. At a bound the oldest entries make
// way for the new one (the newest tell the kernel the most about now). Not locked: its owner
// serialises every use.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class ParkedEvents {
 public:
  using Entry = std::vector<std::uint8_t>;

  ParkedEvents(std::size_t maxEntries, std::size_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

  // Appends `entry` at the tail, first dropping the oldest entries while it would not fit the bounds;
  // returns how many were dropped. An entry larger than the byte bound on its own is kept alone.
  std::size_t Push(Entry entry);
  const Entry& Front() const { return entries_.front(); }
  void PopFront();

  bool Empty() const { return entries_.empty(); }
  std::size_t Size() const { return entries_.size(); }
  std::size_t Bytes() const { return bytes_; }
  // New bounds apply from the next Push.
  void SetLimits(std::size_t maxEntries, std::size_t maxBytes);
  std::size_t MaxEntries() const { return maxEntries_; }
  std::size_t MaxBytes() const { return maxBytes_; }

 private:
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  std::size_t maxEntries_;
  std::size_t maxBytes_;
};
