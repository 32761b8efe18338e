#pragma once
// The engine behind a stream task: one I/O thread that owns the socket and the OpenSSL connection and
// serves the task's FIFO of reads and writes; callers hand it operations under a lock and wake it
// through an eventfd. Completions go to the session's delegate queue in the order they happen.

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include <netdb.h>

#include "Platform/Tls/Session.h"
#include "Platform/Tls/TlsContext.h"

namespace Platform::Tls {

struct Session::Shared {
  SslCtxPtr context;
  std::string contextError;  // why there is no context
  double setupTimeoutSeconds = 0;
};

class StreamTask::Engine : public std::enable_shared_from_this<StreamTask::Engine> {
 public:
  Engine(std::string host, std::uint16_t port, std::shared_ptr<Session::Shared> shared,
         std::shared_ptr<SessionDelegate> delegate, std::shared_ptr<Dispatch::Queue> delegateQueue,
         std::weak_ptr<Session> session);
  ~Engine();

  void SetTask(const std::shared_ptr<StreamTask>& task) { task_ = task; }
  void StartSecureConnection();
  void Resume();
  void Cancel();
  // Cancels and waits for the I/O thread (the task is going away).
  void Shutdown();

  void Read(std::size_t minLength, std::size_t maxLength, double timeoutSeconds, ReadCompletion completion);
  // `inPlace`: a successful completion runs on the I/O thread (StreamTask::writeDataCompletingInPlace).
  void Write(std::vector<std::uint8_t> data, double timeoutSeconds, WriteCompletion completion, bool inPlace = false);

  std::optional<Endpoint> LocalEndpoint() const;
  std::optional<Error> TaskError() const;
  std::uint64_t BytesSent() const { return bytesSent_.load(std::memory_order_relaxed); }
  TaskState State() const;
  const std::string& Host() const { return host_; }
  std::uint16_t Port() const { return port_; }

 private:
  struct ReadOp {
    std::size_t minLength;
    std::size_t maxLength;
    std::uint64_t deadline;  // 0: none
    ReadCompletion completion;
  };
  struct WriteOp {
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;
    bool begun = false;  // bytes were handed to the connection: the time-out no longer applies
    std::uint64_t deadline;
    WriteCompletion completion;
    bool inPlace = false;  // a successful completion runs on the I/O thread
  };
  enum class IoStatus { done, wantRead, wantWrite, endOfStream, failed };

  // The deadline `timeoutSeconds` from now (0: none), with a timer that wakes the engine then: its own
  // (`ownTimer`), or for an operation, one shared with the operations due before it.
  std::uint64_t DeadlineAfter(double timeoutSeconds, bool ownTimer = false);
  // Schedules a wake-up after `delay`; `armedDeadline` (0: an own timer) is the entry in armed_ it
  // stands for, and once it fired the timer for the earliest deadline still waiting is armed.
  void ArmTimer(std::uint64_t delay, std::uint64_t armedDeadline);
  // Marks as armed the earliest deadline of an operation still waiting, unless a timer due no later is
  // armed; returns it, or 0 when no timer is needed.
  std::uint64_t ArmNextLocked();
  void Wake();
  bool StartBatchLocked();
  void Post(Dispatch::Block fn);
  void ExpireLocked(std::uint64_t now);
  void FailAllLocked(const Error& error);
  void FinishLocked(const Error& error);
  bool CancelRequested();

  void Run();
  std::optional<Error> Resolve(addrinfo*& found);
  std::optional<Error> Connect();
  // Connection set-up ran past its deadline: the error that ends the task.
  std::optional<Error> SetupExpired() const;
  std::optional<Error> Handshake();
  std::optional<Error> Challenge();
  std::optional<Error> Serve();
  bool DeliverReadLocked();
  Error BrokenLocked(Error error, std::span<std::uint8_t> chunk, bool drain);
  // Polls `fd` for `events` (fd -1: only the wake-up), then expires timed-out operations. False once the
  // task is cancelled.
  bool WaitFor(int fd, short events);
  // One read or write on the connection, under connectionLock_.
  IoStatus IoRead(std::uint8_t* buffer, std::size_t capacity, std::size_t& got, Error& error);
  IoStatus IoWrite(const std::uint8_t* data, std::size_t length, std::size_t& put, Error& error);
  // The same with connectionLock_ held by the caller.
  IoStatus IoReadHeld(std::uint8_t* buffer, std::size_t capacity, std::size_t& got, Error& error);
  IoStatus IoWriteHeld(const std::uint8_t* data, std::size_t length, std::size_t& put, Error& error);
  // A write with an in-place completion, done on the caller's thread while the connection is served
  // and no other write is queued or under way; false when it must be queued instead. What the
  // connection does not take at once is left to the I/O thread, as a write already begun.
  bool WriteInline(std::vector<std::uint8_t>& data, WriteCompletion& completion);
  void CloseConnection();

  const std::string host_;
  const std::uint16_t port_;
  const std::shared_ptr<Session::Shared> shared_;
  const std::shared_ptr<SessionDelegate> delegate_;
  const std::shared_ptr<Dispatch::Queue> delegateQueue_;
  const std::weak_ptr<Session> session_;
  std::weak_ptr<StreamTask> task_;

  mutable std::mutex mutex_;
  std::deque<ReadOp> reads_;
  std::deque<WriteOp> writes_;
  bool secure_ = false;
  bool resumed_ = false;
  bool cancelRequested_ = false;
  TaskState state_ = TaskState::suspended;
  std::optional<Error> error_;
  std::optional<Endpoint> local_;
  std::optional<std::pair<AuthChallengeDisposition, std::optional<Credential>>> answer_;
  // The I/O thread serves the connection (handshake and challenge done): a caller may write on it.
  bool serving_ = false;
  // A caller writes on the connection: the I/O thread starts no write until it is done.
  bool inlineWriting_ = false;
  // In-place completions the I/O thread took and has not run yet: no caller writes in place (and
  // completes) before them.
  std::size_t inPlaceRunning_ = 0;
  // A caller's write broke the connection: the I/O thread ends it with this error.
  std::optional<Error> inlineFailure_;
  std::thread thread_;
  int wakeFd_ = -1;
  // Runs the time-out timers; made on the first time-out and destroyed with the task, so that no timer
  // outlives it (or the clock a test installed for it).
  std::shared_ptr<Dispatch::Queue> timerQueue_;
  // Deadlines of the operation timers scheduled and not fired yet (under the lock).
  std::multiset<std::uint64_t> armed_;

  // Wake-ups: callers bump the generation with every change; the I/O thread sleeps only when it has seen
  // the latest one, and only a sleeping thread needs the eventfd.
  std::uint64_t generation_ = 0;
  std::uint64_t seenGeneration_ = 0;
  bool sleeping_ = false;
  std::atomic<std::uint64_t> bytesSent_{0};

  // Owned by the I/O thread.
  std::uint64_t setupDeadline_ = 0;  // 0: none
  int fd_ = -1;
  // The writes in flight: the first `batchOps_` of `writes_`, small ones copied together into `batch_` so
  // that a run of messages costs one TLS record and one send, a large one written from its own buffer.
  std::vector<std::uint8_t> batch_;
  std::vector<std::size_t> batchEnds_;  // end offset of each write of the batch
  std::size_t batchOps_ = 0;
  std::size_t batchOffset_ = 0;
  bool batchDirect_ = false;
  SslPtr ssl_;
  // Held around every use of the socket and the TLS connection once they are served, by the I/O thread
  // and by a caller writing in place; taken after mutex_, never before it.
  std::mutex connectionLock_;
  std::vector<std::uint8_t> inbound_;
  bool endOfStream_ = false;
};

}  // namespace Platform::Tls
