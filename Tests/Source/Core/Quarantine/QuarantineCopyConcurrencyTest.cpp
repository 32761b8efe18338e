// The copy behind quarantine and release reads on one thread and writes on another: every byte arrives
// once, XORed, in order, whatever the size against the buffers; every failure (a read that fails or
// comes up short, a write that fails or stops early, a file cut while it is read) ends the copy with
// its own detail, and no thread outlives the call.

#include "Source/Core/Quarantine/QuarantineCopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineFormat.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Support/ProcEntries.h"

namespace {

using namespace QuarantineDetail;

constexpr std::size_t kPiece = QuarantineCopier::kSlotBytes;
constexpr std::size_t kRing = QuarantineCopier::kSlots;
constexpr std::uint16_t kNotWritten = 0xA1, kWrittenShort = 0xA2;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

std::string Xored(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(c ^ kQuarantineXorKey);
  return bytes;
}

std::string ReadAll(const std::string& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buffer[65536];
  ssize_t n = 0;
  while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  if (fd >= 0) close(fd);
  return out;
}

// Runs `body` and fails the test (ending the process) if it has not returned within a minute: a copy
// whose threads wait on each other forever must not hang the suite.
void Bounded(const std::function<void()>& body) {
  auto done = std::async(std::launch::async, body);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the copy did not end";
    std::abort();
  }
  done.get();
}

// True once the process has no more threads than `baseline` (a joined thread's task can linger a
// moment after the join returned).
bool BackTo(std::size_t baseline) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Testing::CountProcEntries("/proc/self/task") > baseline) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class QuarantineCopyConcurrency : public ::testing::Test {
 protected:
  // A first thread started and ended before any count is taken: ThreadSanitizer starts a helper
  // thread of its own with the process's first thread, and it stays.
  void SetUp() override { std::thread([] {}).join(); }

  // Encodes or decodes the file `from` into a new file `to`; the detail, after checking success.
  static std::uint16_t Convert(NTSTATUS (*convert)(int, int, std::uint16_t*), const std::string& from,
                               const std::string& to) {
    std::uint16_t detail = 0;
    Bounded([&] {
      const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
      const int target = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      EXPECT_EQ(convert(source, target, &detail), STATUS_SUCCESS);
      close(source);
      close(target);
    });
    return detail;
  }

  struct Outcome {
    NTSTATUS status = STATUS_SUCCESS;
    std::uint16_t detail = 0;
  };

  // Copies `source` to `target` with the test's write codes, checking that no thread is left after.
  Outcome Copy(int source, int target, std::uint64_t size) {
    Outcome outcome;
    const std::size_t before = Testing::CountProcEntries("/proc/self/task");
    Bounded([&] {
      QuarantineCopier copier;
      ASSERT_TRUE(copier.Ready());
      outcome.status = copier.Copy(source, target, size, kNotWritten, kWrittenShort, &outcome.detail);
    });
    EXPECT_TRUE(BackTo(before)) << "a copy thread outlived the copy";
    return outcome;
  }

  TempDir dir_;
};

TEST_F(QuarantineCopyConcurrency, EveryByteArrivesOnceXoredAndInOrderWhateverTheSize) {
  const std::size_t sizes[] = {0, 1, kPiece - 1, kPiece, kPiece + 1, kRing * kPiece, (kRing + 2) * kPiece + 12345};
  unsigned seed = 1;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = RandomBytes(size, seed++);
    const std::string original = dir_.Write("original", content);
    const std::string data = dir_ / "data", restored = dir_ / "restored";
    EXPECT_EQ(Convert(&EncodeQuarantineFile, original, data), kSuccess);
    const std::string stored = ReadAll(data);
    ASSERT_EQ(stored.size(), kQuarantineDataHeaderSize + size);
    EXPECT_EQ(stored.substr(0, 4), "QVQD");
    EXPECT_TRUE(stored.substr(kQuarantineDataHeaderSize) == Xored(content)) << "the stored bytes differ";
    EXPECT_EQ(Convert(&DecodeQuarantineFile, data, restored), kChunkDecoded);
    EXPECT_TRUE(ReadAll(restored) == content) << "the restored bytes differ";
  }
}

TEST_F(QuarantineCopyConcurrency, ASlowWriterGetsEveryPieceWholeWhileTheReaderWaitsForAFreeBuffer) {
  // The target is a pipe drained a little at a time, so each write blocks halfway through its piece
  // while the reader has long filled every free buffer: a buffer taken back too early would show.
  const std::size_t size = (kRing + 3) * kPiece + 999;
  const std::string content = RandomBytes(size, 5);
  const std::string original = dir_.Write("original", content);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::string drained;
  std::thread drainer([&] {
    char bite[4096];
    ssize_t n = 0;
    while ((n = read(ends[0], bite, sizeof bite)) > 0) {
      drained.append(bite, static_cast<std::size_t>(n));
      std::this_thread::yield();
    }
  });
  const int source = open(original.c_str(), O_RDONLY | O_CLOEXEC);
  const Outcome outcome = Copy(source, ends[1], size);
  close(source);
  close(ends[1]);
  drainer.join();
  close(ends[0]);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_TRUE(drained == Xored(content)) << "the written bytes differ";
}

TEST_F(QuarantineCopyConcurrency, EachFailureEndsTheCopyWithItsOwnDetail) {
  const std::size_t size = (kRing + 2) * kPiece + 77;
  const std::string original = dir_.Write("original", RandomBytes(size, 7));
  const std::string copy = dir_ / "copy";
  // A pipe nobody reads stands for a disk that fills: it takes `capacity` bytes, then no more.
  auto fullPipe = [](int capacity, int ends[2]) {
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    return fcntl(ends[1], F_SETPIPE_SZ, capacity) >= capacity;
  };
  struct Case {
    const char* name;
    std::function<bool(int* source, int* target, int ends[2])> open;  // false when it cannot be set up
    NTSTATUS status;
    std::uint16_t detail;
  };
  const Case cases[] = {
      {"the read fails", [&](int* source, int* target, int*) {
         *source = open(original.c_str(), O_WRONLY | O_CLOEXEC);
         *target = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         return true;
       }, STATUS_UNSUCCESSFUL, kChunkNotRead},
      {"the file ends before its size (a late piece is short)", [&](int* source, int* target, int*) {
         *source = open(original.c_str(), O_RDONLY | O_CLOEXEC);
         *target = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         return lseek(*source, 100, SEEK_SET) == 100;
       }, STATUS_QV_END_OF_FILE, kChunkReadShort},
      {"the first write fails", [&](int* source, int* target, int*) {
         *source = open(original.c_str(), O_RDONLY | O_CLOEXEC);
         *target = open(original.c_str(), O_RDONLY | O_CLOEXEC);
         return true;
       }, STATUS_UNSUCCESSFUL, kNotWritten},
      {"the first write stops early, with the reader ahead", [&](int* source, int* target, int ends[2]) {
         *source = open(original.c_str(), O_RDONLY | O_CLOEXEC);
         if (!fullPipe(64 * 1024, ends)) return false;
         *target = ends[1];
         return true;
       }, STATUS_QV_END_OF_FILE, kWrittenShort},
      {"a later write takes nothing", [&](int* source, int* target, int ends[2]) {
         *source = open(original.c_str(), O_RDONLY | O_CLOEXEC);
         if (!fullPipe(static_cast<int>(kPiece), ends)) return false;
         *target = ends[1];
         return true;
       }, STATUS_UNSUCCESSFUL, kNotWritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int source = -1, target = -1, ends[2] = {-1, -1};
    if (!c.open(&source, &target, ends)) {
      ADD_FAILURE() << "could not set up";
    } else {
      const Outcome outcome = Copy(source, target, size);
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(outcome.detail, c.detail);
    }
    for (int fd : {source, target == ends[1] ? -1 : target, ends[0], ends[1]}) {
      if (fd >= 0) close(fd);
    }
  }
}

// The file-size limit of the process for one scope (writes past it fail with EFBIG, as on a full disk,
// and take what fits first), with SIGXFSZ ignored so the failed write returns.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, saved_.rlim_max};
    set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Set() const { return set_; }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
  bool set_ = false;
};

// A descriptor that reads `good` bytes and then fails (ECONNRESET: the peer of a stream socket
// closed with data of its own left unread).
int FailingAfter(std::size_t good) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  const int room = 4 << 20;
  (void)setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  (void)setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  const std::string bytes = RandomBytes(good, 11);
  const bool filled = fcntl(ends[1], F_SETFL, O_NONBLOCK) == 0 &&
                      QuarantineWriteFully(ends[1], reinterpret_cast<const std::uint8_t*>(bytes.data()), good) ==
                          static_cast<ssize_t>(good) &&
                      write(ends[0], "x", 1) == 1;
  close(ends[1]);
  if (!filled) {
    close(ends[0]);
    return -1;
  }
  return ends[0];
}

TEST_F(QuarantineCopyConcurrency, AFailureInsideAPieceGetsTheDetailOfTheChunkThatFailedFirst) {
  // The stream is read and written in encoding chunks: a write that takes nothing is "not written"
  // even when earlier chunks of its piece went out, and a chunk written (or failing) before a later
  // chunk fails to read decides, whatever the reader had already found further on.
  constexpr std::size_t kChunk = kQuarantineChunkSize;
  const std::size_t size = kRing * kPiece + 1;
  const std::string original = dir_.Write("original", RandomBytes(size, 13));
  const std::string cut = dir_.Write("cut", RandomBytes(2 * kChunk + 500, 17));
  const std::string copy = dir_ / "copy";
  struct Case {
    const char* name;
    std::function<int()> source;
    rlim_t limit;  // of the copy's size
    NTSTATUS status;
    std::uint16_t detail;
  };
  auto from = [](const std::string& path) { return [path] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }; };
  const Case cases[] = {
      {"full after three chunks", from(original), 3 * kChunk, STATUS_UNSUCCESSFUL, kNotWritten},
      {"full inside the fourth chunk", from(original), 3 * kChunk + 100, STATUS_QV_END_OF_FILE, kWrittenShort},
      {"full after one piece", from(original), kPiece, STATUS_UNSUCCESSFUL, kNotWritten},
      {"full inside the first chunk", from(original), 100, STATUS_QV_END_OF_FILE, kWrittenShort},
      {"the second chunk's write fails before the third comes up short", from(cut), kChunk, STATUS_UNSUCCESSFUL,
       kNotWritten},
      {"the first chunk's write stops early before the second fails to read", [&] { return FailingAfter(kChunk + 1000); },
       kChunk / 2, STATUS_QV_END_OF_FILE, kWrittenShort},
      {"the second chunk fails to read after the first was written", [&] { return FailingAfter(kChunk + 1000); },
       RLIM_INFINITY, STATUS_UNSUCCESSFUL, kChunkNotRead},
      {"the third chunk comes up short after two were written", from(cut), RLIM_INFINITY, STATUS_QV_END_OF_FILE,
       kChunkReadShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int source = c.source();
    const int target = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(source, 0);
    ASSERT_GE(target, 0);
    Outcome outcome;
    {
      FileSizeLimit limit(c.limit);
      ASSERT_TRUE(limit.Set());
      outcome = Copy(source, target, size);
    }
    close(source);
    close(target);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.detail, c.detail);
  }
}

TEST_F(QuarantineCopyConcurrency, AFileCutAndRegrownWhileItIsReadEndsWholeOrShortNeverHangs) {
  const std::size_t size = (kRing + 2) * kPiece;
  const std::string content = RandomBytes(size, 9);
  const std::string original = dir_.Write("original", content);
  const std::string copy = dir_ / "copy";
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    const int fd = open(original.c_str(), O_WRONLY | O_CLOEXEC);
    while (!stop.load()) {
      (void)ftruncate(fd, static_cast<off_t>(size / 3));
      std::this_thread::yield();
      (void)pwrite(fd, content.data(), content.size(), 0);
    }
    close(fd);
  });
  for (int round = 0; round < 20; ++round) {
    const int source = open(original.c_str(), O_RDONLY | O_CLOEXEC);
    const int target = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const Outcome outcome = Copy(source, target, size);
    close(source);
    close(target);
    if (outcome.status == STATUS_SUCCESS) {
      EXPECT_EQ(ReadAll(copy).size(), size);
    } else {
      EXPECT_EQ(outcome.status, STATUS_QV_END_OF_FILE);
      EXPECT_EQ(outcome.detail, kChunkReadShort);
    }
  }
  stop = true;
  changer.join();
}

}  // namespace
