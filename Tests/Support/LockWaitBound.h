#pragma once
// Bounds on a wait for a lock, as tests check them: a wait that must not happen at all ends within the
// prompt bound, and a wait that may happen runs on the clock and ends at its bound. Each fails the
// test with a message, and lets the waiter go, instead of hanging.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "Platform/Clock/Clock.h"
#include "Tests/Support/HangBound.h"

// Runs `work` on a thread of its own and waits for it up to the prompt bound. When it has not ended by
// then, the test fails with `what`, and `release` (which ends the holder that keeps it and may wake a
// waiter on a test's clock) is called until the thread ends; one that still waits a hang bound later
// ends the run with a message.
inline bool EndsPromptly(const std::function<void()>& work, const std::function<void()>& release,
                         const std::string& what) {
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread thread([&] {
    work();
    ended.set_value();
  });
  const bool prompt = done.wait_for(TestSupport::kPromptBound) == std::future_status::ready;
  if (!prompt) {
    ADD_FAILURE() << what << " did not end within " << TestSupport::kPromptBound.count() << " min";
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
    do {
      release();
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "%s still waits after its holder let go\n", what.c_str());
        std::abort();
      }
    } while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
  }
  thread.join();
  return prompt;
}

// With a thread about to wait for a lock: checks that it waits on `clock` (a wait with a bound) and
// still waits one tick before `bound`, then moves the clock to the bound. When no thread waits on the
// clock within a minute, the test fails with `what` and `release` is called (the holder lets go), so
// the waiter can end; false then.
inline bool RunsOutTheBound(Platform::ManualClock& clock, std::uint64_t bound, const std::function<void()>& release,
                            const std::string& what) {
  if (!clock.WaitForWaitersFor(1, 60'000)) {
    ADD_FAILURE() << what << " did not wait within a bound of the clock";
    release();
    return false;
  }
  clock.Advance(bound - 1);
  EXPECT_TRUE(clock.WaitForWaitersFor(1, 60'000)) << what << " gave up before the bound";
  clock.Advance(1);
  return true;
}
