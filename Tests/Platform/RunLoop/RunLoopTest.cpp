#include "Platform/RunLoop/RunLoop.h"

#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "Tests/Support/HangBound.h"

extern char** environ;

namespace {

using Platform::ManualClock;
using Platform::RunLoop;
using Platform::TicksFromSeconds;

using TestSupport::kHangBound;

// Runs `loop` on its own thread; Finished() tells whether Run returned before the hang bound.
class LoopThread {
 public:
  explicit LoopThread(RunLoop& loop) : loop_(loop), done_(std::async(std::launch::async, [&] { loop_.Run(); })) {}
  ~LoopThread() {
    loop_.Stop();
    done_.wait();
  }
  bool Finished() { return done_.wait_for(kHangBound) == std::future_status::ready; }

 private:
  RunLoop& loop_;
  std::future<void> done_;
};

TEST(RunLoop, StopBeforeRunEndsAfterTheFirstPassWithItsBlocks) {
  RunLoop loop;
  std::vector<int> order;
  loop.PerformBlock([&] {
    order.push_back(1);
    loop.PerformBlock([&] { order.push_back(3); });  // queued during a pass: runs on the next one
  });
  loop.PerformBlock([&] { order.push_back(2); });
  loop.Stop();
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(loop.IsRunning());
  loop.Stop();
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RunLoop, SignalReachesTheLoopThroughItsSignalfd) {
  RunLoop loop;
  int received = 0;
  ASSERT_TRUE(loop.OnSignal(SIGUSR1, [&](int signo) {
    received = signo;
    loop.Stop();
  }));
  // Sent to this very thread, which has the signal blocked: it waits in the signalfd.
  loop.PerformBlock([] { raise(SIGUSR1); });
  loop.Run();
  EXPECT_EQ(received, SIGUSR1);
  EXPECT_EQ(RunLoop::Current(), &RunLoop::Main());  // this test runs on the main thread
}

TEST(RunLoopConcurrency, StopFromAnotherThreadEndsRun) {
  RunLoop loop;
  std::promise<void> firstPass;
  loop.PerformBlock([&] { firstPass.set_value(); });
  RunLoop* currentInside = nullptr;
  loop.PerformBlock([&] { currentInside = RunLoop::Current(); });
  std::thread stopper([&] {
    firstPass.get_future().wait();
    loop.Stop();
  });
  loop.Run();
  stopper.join();
  EXPECT_EQ(currentInside, &loop);
}

TEST(RunLoopConcurrency, FdSourceCallsBackUntilRemoved) {
  RunLoop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  RunLoop::SourceId id = 0;
  id = loop.AddFd(fds[0], EPOLLIN, [&](std::uint32_t events) {
    EXPECT_TRUE(events & EPOLLIN);
    char buffer[16];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
    if (received.size() >= 6) {
      loop.RemoveFd(id);
      loop.Stop();
    }
  });
  ASSERT_NE(id, 0u);
  EXPECT_EQ(loop.AddFd(-1, EPOLLIN, [](std::uint32_t) {}), 0u);  // epoll refuses it
  std::thread writer([&] {
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    ASSERT_EQ(write(fds[1], "def", 3), 3);
  });
  loop.Run();
  writer.join();
  EXPECT_EQ(received, "abcdef");
  close(fds[0]);
  close(fds[1]);
}

// CPU time the calling thread has used.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A source whose fd is closed before RemoveFd while a duplicate keeps the pipe open: epoll cannot
// drop it, RemoveFd says so, and the loop does not spin on the stale registration; the other
// sources keep working.
TEST(RunLoopConcurrency, FdClosedBeforeRemoveFdIsReportedAndDoesNotSpinTheLoop) {
  RunLoop loop;
  int stale[2], live[2];
  ASSERT_EQ(pipe(stale), 0);
  ASSERT_EQ(pipe(live), 0);
  const int duplicate = dup(stale[0]);
  ASSERT_GE(duplicate, 0);
  std::atomic<int> staleCalls{0};
  const RunLoop::SourceId staleId = loop.AddFd(stale[0], EPOLLIN, [&](std::uint32_t) { ++staleCalls; });
  ASSERT_NE(staleId, 0u);
  std::promise<std::string> liveRead;
  RunLoop::SourceId liveId = 0;
  liveId = loop.AddFd(live[0], EPOLLIN, [&](std::uint32_t) {
    char buffer[8];
    const ssize_t n = read(live[0], buffer, sizeof buffer);
    loop.RemoveFd(liveId);
    liveRead.set_value(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
  });
  ASSERT_NE(liveId, 0u);

  std::promise<std::chrono::nanoseconds> cpuAtStart;
  std::promise<std::chrono::nanoseconds> cpuAtEnd;
  {
    LoopThread running(loop);
    close(stale[0]);                        // the wrong order: closed first...
    EXPECT_FALSE(loop.RemoveFd(staleId));   // ...so epoll cannot drop it, and RemoveFd says so
    EXPECT_FALSE(loop.RemoveFd(staleId));   // gone already
    ASSERT_EQ(write(stale[1], "x", 1), 1);  // readable for good: nobody reads it
    loop.PerformBlock([&] { cpuAtStart.set_value(ThreadCpuTime()); });
    const auto start = cpuAtStart.get_future().get();
    // An idle loop uses next to no CPU; one spinning on the stale registration uses all it gets.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    loop.PerformBlock([&] { cpuAtEnd.set_value(ThreadCpuTime()); });
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(cpuAtEnd.get_future().get() - start);
    EXPECT_LT(used.count(), 100) << "milliseconds of CPU in 300 ms";

    ASSERT_EQ(write(live[1], "ok", 2), 2);
    auto read = liveRead.get_future();
    ASSERT_EQ(read.wait_for(kHangBound), std::future_status::ready);
    EXPECT_EQ(read.get(), "ok");
  }
  EXPECT_EQ(staleCalls.load(), 0);  // removed: never called, whatever the kernel still reports
  for (int fd : {duplicate, stale[1], live[0], live[1]}) close(fd);
}

// Sources that fire on every pass (an eventfd that stays readable, timers due at once) are removed
// from two other threads, and one fd source removes itself and a timer from its own callback; each
// source's state is freed the moment its removal returns. A callback started after its removal
// returned touches freed memory (caught by the sanitizers) or counts a call after the removal.
TEST(RunLoopConcurrency, RemovalsUnderLoadNeverLetACallbackRunAfterThem) {
  struct Payload {
    std::atomic<bool> removed{false};
    std::vector<int> touched = std::vector<int>(64, 0);
  };
  constexpr int kRounds = 20, kSources = 12;
  std::atomic<int> lateCalls{0};
  RunLoop loop;
  LoopThread running(loop);
  // Readable until closed, so level-triggered sources fire on every pass; one for each fd source, as
  // epoll takes a descriptor once.
  std::vector<int> ready(kSources);
  for (int& fd : ready) {
    fd = eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Payload>> payloads;
    std::vector<RunLoop::SourceId> ids(kSources);
    for (int i = 0; i < kSources; ++i) payloads.push_back(std::make_unique<Payload>());
    auto remove = [&](int i) {
      if (i % 2 == 0) {
        loop.RemoveFd(ids[i]);
      } else {
        loop.CancelTimer(ids[i]);
      }
      payloads[i]->removed.store(true);
      payloads[i].reset();
    };
    const int self = 2 * (round % (kSources / 2));  // an fd source; the timer after it goes with it
    std::atomic<bool> armed{false};
    std::promise<void> selfRemoved;
    for (int i = 0; i < kSources; ++i) {
      Payload* payload = payloads[i].get();
      auto touch = [payload, &lateCalls] {
        if (payload->removed.load()) lateCalls.fetch_add(1);
        for (int& value : payload->touched) ++value;
      };
      if (i == self) {
        ids[i] = loop.AddFd(ready[i], EPOLLIN, [&, touch](std::uint32_t) {
          touch();
          if (!armed.exchange(false)) return;
          remove(self);  // from its own callback: returns at once
          remove(self + 1);
          selfRemoved.set_value();
        });
      } else if (i % 2 == 0) {
        ids[i] = loop.AddFd(ready[i], EPOLLIN, [touch](std::uint32_t) { touch(); });
      } else {
        ids[i] = loop.AddTimer(0, 1, touch);
      }
      ASSERT_NE(ids[i], 0u);
    }
    armed.store(true);
    std::vector<std::thread> removers;
    for (int r = 0; r < 2; ++r) {
      removers.emplace_back([&, r] {
        for (int i = r; i < kSources; i += 2) {
          if (i != self && i != self + 1) remove(i);
        }
      });
    }
    for (auto& remover : removers) remover.join();
    ASSERT_EQ(selfRemoved.get_future().wait_for(kHangBound), std::future_status::ready);
  }
  EXPECT_EQ(lateCalls.load(), 0);
  for (int fd : ready) close(fd);
}

// A clock that also moves while it is read, the way a real clock moves between two readings: once
// stepping, every reading made on the stepping thread returns the time and then moves it on by one tick.
// Parked waiters wake only when notified (the loop's watcher is not needed: the tests run the passes).
class SteppingClock final : public Platform::Clock {
 public:
  std::uint64_t ContinuousTicks() const override {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = ticks_;
    if (stepping_ == std::this_thread::get_id()) ++ticks_;
    return now;
  }
  timespec WallTime() const override { return timespec{1'700'000'000, 0}; }
  void Set(std::uint64_t ticks) {
    std::lock_guard lock(mutex_);
    ticks_ = ticks;
  }
  void StepOnReadsOfThisThread() {
    std::lock_guard lock(mutex_);
    stepping_ = std::this_thread::get_id();
  }

 protected:
  void ParkOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t) override {
    cv.wait(lock);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::uint64_t ticks_ = TicksFromSeconds(1000);
  std::thread::id stepping_;
};

class RunLoopTimers : public ::testing::Test {
 protected:
  // One pass of the loop on this thread.
  void Pass() {
    loop.Stop();
    loop.Run();
  }

  SteppingClock clock;
  Platform::ScopedCurrentClock scoped{clock};
  RunLoop loop;
  std::vector<std::string> fired;
};

// Two timers due at the same moment, the first cancelling the second; the clock reaches them while a
// pass is reading it. The pass that finds them due finds both: the first fires and the second never.
TEST_F(RunLoopTimers, ATimerCancelledByOneDueTogetherNeverFiresThoughTheClockMovesDuringThePass) {
  const std::uint64_t start = clock.ContinuousTicks();
  RunLoop::SourceId second = 0;
  loop.AddTimer(10, 0, [&] {
    fired.push_back("first");
    loop.CancelTimer(second);
  });
  second = loop.AddTimer(10, 0, [&] { fired.push_back("second"); });
  clock.Set(start + 9);
  clock.StepOnReadsOfThisThread();
  Pass();  // not due yet when the pass read the clock
  EXPECT_TRUE(fired.empty());
  Pass();
  Pass();
  EXPECT_EQ(fired, (std::vector<std::string>{"first"}));
}

// Timers found due in one pass (the loop was busy past several deadlines) fire earliest deadline
// first, whatever order they were added in; those due at the same moment in the order they were added.
TEST_F(RunLoopTimers, TimersDueInOnePassFireInDeadlineOrder) {
  const std::uint64_t start = clock.ContinuousTicks();
  for (const auto& [name, delay] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"late", 30}, {"early", 10}, {"middle", 20}, {"early too", 10}}) {
    loop.AddTimer(delay, 0, [&, name] { fired.push_back(name); });
  }
  loop.AddTimer(5, 100, [&] { fired.push_back("repeating"); });  // its next time (105) is still to come
  clock.Set(start + 30);
  Pass();
  EXPECT_EQ(fired, (std::vector<std::string>{"repeating", "early", "early too", "middle", "late"}));
}

class RunLoopTimerConcurrency : public ::testing::Test {
 protected:
  ManualClock clock;
  Platform::ScopedCurrentClock scoped{clock};
  RunLoop loop;
};

TEST_F(RunLoopTimerConcurrency, TimersFireOnlyOnceTheClockReachesThem) {
  std::vector<int> fired;  // written on the loop thread only
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t count = 0;
  auto record = [&](int what) {
    fired.push_back(what);
    std::lock_guard guard(mutex);
    ++count;
    cv.notify_all();
  };
  auto waitForCount = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kHangBound, [&] { return count >= n; });
  };
  loop.AddTimer(TicksFromSeconds(30), 0, [&] { record(30); });
  loop.AddTimer(TicksFromSeconds(5), TicksFromSeconds(10), [&] { record(5); });
  RunLoop::SourceId cancelled = loop.AddTimer(TicksFromSeconds(1), 0, [&] { record(-1); });
  loop.CancelTimer(cancelled);
  LoopThread running(loop);

  clock.WaitForWaiters(1);
  clock.Advance(TicksFromSeconds(5) - 1);
  clock.WaitForWaiters(1);  // the watcher looked again and found nothing due
  EXPECT_EQ(count, 0u);

  clock.Advance(1);  // t = 5: the repeating timer
  ASSERT_TRUE(waitForCount(1));
  clock.WaitForWaiters(1);
  clock.Advance(TicksFromSeconds(10) - 1);
  clock.WaitForWaiters(1);
  EXPECT_EQ(count, 1u);
  clock.Advance(1);  // t = 15: again
  ASSERT_TRUE(waitForCount(2));
  clock.WaitForWaiters(1);
  // t = 30: the one-shot, and the repeating timer that was due at 25 fires once for the stall.
  clock.Advance(TicksFromSeconds(15));
  ASSERT_TRUE(waitForCount(4));
  clock.WaitForWaiters(1);

  std::promise<std::vector<int>> seen;
  loop.PerformBlock([&] { seen.set_value(fired); });
  std::vector<int> result = seen.get_future().get();
  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0], 5);
  EXPECT_EQ(result[1], 5);
  std::sort(result.begin() + 2, result.end());
  EXPECT_EQ(result[2], 5);
  EXPECT_EQ(result[3], 30);
}

// Two one-shot timers due in the same pass: the first cancels the second, which must not fire.
TEST_F(RunLoopTimerConcurrency, TimerCancelledByAnotherDueInTheSamePassDoesNotFire) {
  std::promise<void> done;
  bool secondFired = false;  // loop thread only
  RunLoop::SourceId second = 0;
  loop.AddTimer(TicksFromSeconds(1), 0, [&] {
    loop.CancelTimer(second);
    loop.PerformBlock([&] { done.set_value(); });
  });
  second = loop.AddTimer(TicksFromSeconds(1), 0, [&] { secondFired = true; });
  LoopThread running(loop);
  clock.WaitForWaiters(1);
  clock.Advance(TicksFromSeconds(1));
  ASSERT_EQ(done.get_future().wait_for(kHangBound), std::future_status::ready);
  std::promise<bool> seen;
  loop.PerformBlock([&] { seen.set_value(secondFired); });
  EXPECT_FALSE(seen.get_future().get());
}

// RemoveFd and CancelTimer from another thread, while the loop runs that very source: they return
// only once the call has returned, so that the caller may then free what the callback uses.
TEST_F(RunLoopTimerConcurrency, RemovalFromAnotherThreadWaitsForTheRunningCall) {
  for (const bool timer : {false, true}) {
    SCOPED_TRACE(timer ? "timer" : "fd source");
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false, returned = false, returnedWhileRunning = false;
    auto callback = [&] {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      returnedWhileRunning = returned;
    };
    int fds[2] = {-1, -1};
    RunLoop::SourceId id;
    if (timer) {
      id = loop.AddTimer(TicksFromSeconds(1), 0, callback);
    } else {
      ASSERT_EQ(pipe(fds), 0);
      ASSERT_EQ(write(fds[1], "x", 1), 1);
      id = loop.AddFd(fds[0], EPOLLIN, [&](std::uint32_t) { callback(); });
    }
    {
      LoopThread running(loop);
      if (timer) {
        clock.WaitForWaiters(1);
        clock.Advance(TicksFromSeconds(1));
      }
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, kHangBound, [&] { return entered; }));
      lock.unlock();
      std::thread remover([&] {
        if (timer) {
          loop.CancelTimer(id);
        } else {
          loop.RemoveFd(id);
        }
        std::lock_guard guard(mutex);
        returned = true;
        changed.notify_all();
      });
      lock.lock();
      // A removal that does not wait returns at once; give it the chance to show.
      changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return returned; });
      release = true;
      changed.notify_all();
      lock.unlock();
      remover.join();
    }
    EXPECT_FALSE(returnedWhileRunning);
    EXPECT_TRUE(returned);
    if (!timer) {
      close(fds[0]);
      close(fds[1]);
    }
  }
}

// A child process (this same test program, started with a marker in its environment) runs the main
// run loop with SIGTERM bound to Stop, says "ready", and prints "stopped" when Run returns.
constexpr const char* kChildMarker = "QV_RUNLOOP_SIGTERM_CHILD";

int RunSigtermChild() {
  RunLoop& loop = RunLoop::Main();
  loop.OnSignal(SIGTERM, [&](int) { loop.Stop(); });
  loop.PerformBlock([] { (void)!write(STDOUT_FILENO, "ready\n", 6); });
  loop.Run();
  (void)!write(STDOUT_FILENO, "stopped\n", 8);
  return 0;
}

[[maybe_unused]] const int g_childMode = [] {
  if (std::getenv(kChildMarker)) std::exit(RunSigtermChild());
  return 0;
}();

TEST(RunLoopProcessConcurrency, SigtermStopsAChildRunningTheMainLoop) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildMarker) + "=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self, &actions, &attr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);

  auto readLine = [&] {
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  };
  EXPECT_EQ(readLine(), "ready");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(readLine(), "stopped");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(out[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs the main loop for one pass from its destructor when armed. Constructed before the main loop
// exists, so destroyed after everything the process made later.
struct UsesMainLoopWhenDestroyed {
  bool armed = false;
  ~UsesMainLoopWhenDestroyed() {
    if (!armed) return;
    RunLoop& loop = RunLoop::Main();
    loop.PerformBlock([] { (void)!write(STDERR_FILENO, "main loop ran at exit\n", 22); });
    loop.Stop();
    loop.Run();
  }
};
UsesMainLoopWhenDestroyed g_usesMainLoopAtExit;

TEST(RunLoopDeathTest, MainLoopOutlivesStaticDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RunLoop::Main().PerformBlock([] {});
        g_usesMainLoopAtExit.armed = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "main loop ran at exit");
}

// Writing to a pipe whose reader is gone: the default action kills the process (the daemon's exit
// status 141 when its stderr reader went away); once broken pipes are ignored the write fails with
// EPIPE and the process goes on.
TEST(RunLoopDeathTest, BrokenPipesFailTheWriteInsteadOfKillingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto writeToClosedPipe = [] {
    int fds[2];
    if (pipe(fds) != 0) std::_Exit(2);
    close(fds[0]);
    const ssize_t wrote = write(fds[1], "x", 1);
    std::_Exit(wrote < 0 && errno == EPIPE ? 0 : 3);
  };
  EXPECT_EXIT(writeToClosedPipe(), ::testing::KilledBySignal(SIGPIPE), "");
  EXPECT_EXIT(
      {
        RunLoop::IgnoreBrokenPipes();
        writeToClosedPipe();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RunLoopDeathTest, RunWhileRunningAborts) {
  EXPECT_DEATH(
      {
        RunLoop loop;
        loop.PerformBlock([&] { loop.Run(); });
        loop.Run();
      },
      "Run called while the loop already runs");
}

}  // namespace
