#pragma once
// Delivers events to one receiver from several threads at once, the way the bus's workers call a queued
// receiver: the threads start together at a latch and each makes `rounds` deliveries. Threads that have
// not all ended at the hang bound fail the test with a message and end the run (a thread stuck in a
// receiver can be neither stopped nor joined).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <vector>

#include "Tests/Support/HangBound.h"

namespace TestSupport {

// The bus's worker threads in the embedded configuration.
inline constexpr std::size_t kDeliveringThreads = 4;

inline void DeliverTogether(std::size_t rounds,
                            const std::function<void(std::size_t thread, std::size_t round)>& deliver,
                            std::size_t threads = kDeliveringThreads) {
  std::latch start(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::future<void>> running;
  for (std::size_t t = 0; t < threads; ++t) {
    running.push_back(std::async(std::launch::async, [&, t] {
      start.arrive_and_wait();
      for (std::size_t round = 0; round < rounds; ++round) deliver(t, round);
    }));
  }
  for (auto& thread : running) {
    if (thread.wait_for(kHangBound) != std::future_status::ready) {
      ADD_FAILURE() << "a delivering thread is still in the receiver at the hang bound";
      std::fprintf(stderr, "a delivering thread is still in the receiver at the hang bound\n");
      std::_Exit(1);
    }
    thread.get();
  }
}

}  // namespace TestSupport
