#include "Source/Core/Files/FileIo.h"

#include "Tests/Support/ThreadState.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::atomic<int> handled{0};

void CountSignal(int) { handled.fetch_add(1); }

using Testing::ThreadState;

TEST(InterruptedReadConcurrency, ReadInterruptedByASignalIsRetried) {
  // A handler without SA_RESTART, so the blocked read returns EINTR.
  struct sigaction action {
  }, previous{};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);

  std::atomic<pid_t> readerTid{0};
  NTSTATUS status = STATUS_PENDING;
  std::size_t count = 0;
  char buffer[8] = {};
  std::thread reader([&] {
    readerTid = static_cast<pid_t>(syscall(SYS_gettid));
    status = QvReadFile(fds[0], buffer, sizeof buffer, &count);
  });
  while (readerTid.load() == 0) std::this_thread::yield();
  // Wait (in real time, bounded) until the reader sleeps in its read, then interrupt it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ThreadState(readerTid) != 'S' && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(ThreadState(readerTid), 'S');
  pthread_kill(reader.native_handle(), SIGUSR1);
  while (handled.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(write(fds[1], "data", 4), 4);
  reader.join();
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "data");
  EXPECT_GE(handled.load(), 1);
  close(fds[0]);
  close(fds[1]);
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
