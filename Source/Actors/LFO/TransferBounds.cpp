#include "Source/Actors/LFO/TransferBounds.h"

namespace LFO {

void TransferBounds::set(std::size_t transfers, std::size_t bytes) {
  std::lock_guard lock(lock_);
  maxTransfers_ = transfers;
  maxBytes_ = bytes;
}

bool TransferBounds::take(std::size_t bytes, Statistics::LossCounter& refused) {
  {
    std::lock_guard lock(lock_);
    if (transfers_ < maxTransfers_ && bytes_ + bytes <= maxBytes_) {
      ++transfers_;
      bytes_ += bytes;
      return true;
    }
  }
  refused.Add();
  return false;
}

void TransferBounds::release(std::size_t bytes) {
  std::lock_guard lock(lock_);
  --transfers_;
  bytes_ -= bytes;
}

}  // namespace LFO
