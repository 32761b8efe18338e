#include "Source/Actors/Bridge/ParkedEvents.h"

#include <algorithm>

std::size_t ParkedEvents::Push(Entry entry) {
  std::size_t dropped = 0;
  const std::size_t maxEntries = std::max<std::size_t>(maxEntries_, 1);
  while (!entries_.empty() && (entries_.size() >= maxEntries || bytes_ + entry.size() > maxBytes_)) {
    PopFront();
    ++dropped;
  }
  bytes_ += entry.size();
  entries_.push_back(std::move(entry));
  return dropped;
}

void ParkedEvents::PopFront() {
  bytes_ -= entries_.front().size();
  entries_.pop_front();
}

void ParkedEvents::SetLimits(std::size_t maxEntries, std::size_t maxBytes) {
  maxEntries_ = maxEntries;
  maxBytes_ = maxBytes;
}
