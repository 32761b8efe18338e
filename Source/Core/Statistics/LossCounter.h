#pragma once
// Process-wide counts of work the daemon turned away: requests a full queue refused, events a bound
// dropped. Each count is one row of the statistics text, so that what came in always equals what went
// out plus what waits plus these rows.
//
// A counter is defined once, with static storage, in the file of the component that counts:
//   Statistics::LossCounter refusedRequests{"File Info Refused"};
// and registers itself at construction; counting is one relaxed atomic add, no lock.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Statistics {

class LossCounter {
 public:
  // `row` is the row's label in the statistics text; it must outlive the process (a literal).
  explicit LossCounter(const char* row);
  LossCounter(const LossCounter&) = delete;
  LossCounter& operator=(const LossCounter&) = delete;

  void Add(std::uint64_t count = 1) noexcept { count_.fetch_add(count, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return count_.load(std::memory_order_relaxed); }
  const char* Row() const noexcept { return row_; }

 private:
  const char* row_;
  std::atomic<std::uint64_t> count_{0};
};

struct LossRow {
  std::string row;
  std::uint64_t count;
};

// Every counter linked into the process, ordered by row label (a stable order, whatever the order in
// which the libraries' counters were constructed).
std::vector<LossRow> LossRows();

}  // namespace Statistics
