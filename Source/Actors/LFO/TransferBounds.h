#pragma once
// The bounds a transfer manager keeps on the transfers it has taken and not yet reported: how many, and
// the bytes their requests hold together. A transfer past either bound is refused (the caller answers
// it) and counted in the caller's statistics row. Safe from any thread.

#include <cstddef>
#include <mutex>

#include "Source/Core/Statistics/LossCounter.h"

namespace LFO {

class TransferBounds {
 public:
  TransferBounds(std::size_t transfers, std::size_t bytes) : maxTransfers_(transfers), maxBytes_(bytes) {}

  void set(std::size_t transfers, std::size_t bytes);
  // Takes one transfer whose request holds `bytes` when both bounds leave room for it; otherwise adds
  // one to `refused` and returns false.
  bool take(std::size_t bytes, Statistics::LossCounter& refused);
  // Gives back what a transfer taken with `bytes` held, once it is reported.
  void release(std::size_t bytes);

 private:
  std::mutex lock_;
  std::size_t maxTransfers_;
  std::size_t maxBytes_;
  std::size_t transfers_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace LFO
