#pragma once
// Actors::FileInfoActor (class 0x040003FB): answers file-information requests (kernel and local) and
// reports files that were written, classified from their first 16 KiB. Bus threads only queue the
// requests; one worker thread of the actor, FileTypeThread, serves them in arrival order.
//
// The worker takes the whole queue under its lock and serves the requests after releasing it, so a
// bus thread queueing a request never waits for a file being hashed. The files themselves are opened
// and read on a reader thread that the worker waits for within kReadBound: a read that stalls (a file
// system that stopped answering) is answered as a file that cannot be read, and the requests after it
// are served. The bus is held only while an answer is made, never while a file is read.
//
// A file another process holds a write lease on is not waited for on the worker: its request is parked
// with a Files::LeaseWaits, which opens the file once the lease is given back or taken away, and comes
// back on the queue with the opened file; the requests after it are served meanwhile.
//
// What waits is bounded in entries and in bytes: a request keeps only the fields the actor reads (a
// HeldRequest), never the event. An information request that finds no room is answered at once, on the
// bus thread that delivered it, with the error event (STATUS_INSUFFICIENT_RESOURCES: not examined); a
// written-file report has no answer and is dropped. Both are counted in a row of the statistics text.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "NtCompat/Status.h"
#include "Platform/Clock/Clock.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/FileType/FileType.h"
#include "Source/Core/Files/BoundedRead.h"
#include "Source/Core/Files/LeaseWaits.h"
#include "Source/Core/Files/PathWalk.h"
#include "Source/Engine/FileInfo/HeldRequest.h"

namespace Actors {

class FileInfoActor : public QVComponent<IEventReceiver> {
 public:
  static constexpr std::uint16_t kFileInfoRequestBaseId = 226;
  static constexpr std::uint16_t kVnodeOperationBaseId = 1097;
  static constexpr std::uint16_t kLocalFileInfoRequestBaseId = 1113;

  static constexpr _QV_EVENT_TYPE kFileInfoType = 0x118000E3;       // FileInfoMacV3
  static constexpr _QV_EVENT_TYPE kFileInfoErrorType = 0x1E0000E3;  // FileInfoMacErr
  static constexpr _QV_EVENT_TYPE kLocalFileInfoType = 0x1180045A;  // LocalFileInfoMacV3
  static constexpr _QV_EVENT_TYPE kLocalFileInfoErrorType = 0x1E80045A;
  static constexpr _QV_EVENT_TYPE kMachOFileWrittenType = 0x11800347;

  // Files above this size are neither hashed nor reported.
  static constexpr std::uint64_t kMaxHashedSize = 500000000;
  static constexpr std::size_t kHeaderBytes = 32;
  static constexpr std::size_t kClassifiedBytes = 0x4000;
  static constexpr std::size_t kFileIdentifierBytes = 24;
  // How long the worker waits for one read of a file (open, attributes and the digest with its header;
  // or open, attributes and the classified head; or that file's digest) before it answers the file as
  // unreadable and goes on.
  static constexpr std::uint64_t kReadBound = Platform::TicksFromSeconds(20);
  // Requests held (queued, taken by the worker and not yet served, or parked while their file's lease is
  // waited for), and the bytes they hold (HeldRequest::Bytes: a few hundred bytes for a usual path, at
  // most about 64 KiB). One more that does not fit both is refused: answered as not examined and counted.
  // 4096 usual requests fit in about 2 MiB; the byte bound keeps requests with long paths to 8 MiB.
  static constexpr std::size_t kMaxHeldRequests = 4096;
  static constexpr std::size_t kMaxHeldBytes = std::size_t{8} << 20;
  // The status of the error event that answers a request refused for want of room.
  static constexpr NTSTATUS kRefusedStatus = STATUS_INSUFFICIENT_RESOURCES;

  struct Fields {
    static constexpr std::uint16_t kContextTimeStamp = 1;
    static constexpr std::uint16_t kContextProcessId = 2;
    static constexpr std::uint16_t kContextThreadId = 3;
    static constexpr std::uint16_t kStatus = 4;
    static constexpr std::uint16_t kFlags = 5;
    static constexpr std::uint16_t kTargetFileName = 15;
    static constexpr std::uint16_t kSha256 = 46;
    static constexpr std::uint16_t kTreeId = 72;
    static constexpr std::uint16_t kUid = 107;
    static constexpr std::uint16_t kGid = 108;
    static constexpr std::uint16_t kSize = 110;
    static constexpr std::uint16_t kFileId = 111;
    static constexpr std::uint16_t kAccessTime = 112;
    static constexpr std::uint16_t kModifyTime = 113;
    static constexpr std::uint16_t kChangeTime = 114;
    static constexpr std::uint16_t kCreateTime = 115;
    static constexpr std::uint16_t kFileMode = 116;
    static constexpr std::uint16_t kFileInfoEventId = 120;
    static constexpr std::uint16_t kFileIdentifier = 159;
    static constexpr std::uint16_t kFileHeader = 351;
    static constexpr std::uint16_t kMachOSubType = 1398;
    static constexpr std::uint16_t kExecutableScript = 1528;
    static constexpr std::uint16_t kExecutableBinary = 1529;
  };

  explicit FileInfoActor(void* context) : QVComponent(context) {}
  ~FileInfoActor() override;

  // Asks the component manager for the file-type classifier (absent on failure) and starts the worker.
  NTSTATUS Initialize();

  // Queues requests of the three families (any version); other events are ignored. One that cannot be
  // queued (the bounds reached, or no memory) is refused: an information request is answered at once on
  // `context`'s bus with the error event (kRefusedStatus), a written-file report dropped; each is counted.
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override;

  // For tests, before Initialize: the bus to answer on in place of the configuration context's, and
  // the classifier in place of the component manager's (each may be null). References are added.
  void UseForTesting(IEventBus* bus, Utils::IFileType* classifier);

  // Serves one queued event (what the worker does for each), answering on the bus looked up for it. A
  // leased file's request is parked and answered by the worker once the file is opened.
  void Serve(IEvent* event);

  // The class-table factory (activation 3: construct, then Initialize).
  static NTSTATUS CreateInstance(void* context, IComponent** out);

 private:
  // A request the actor holds, with a reference: as the bus queued it, or back from the wait for its
  // file's lease with what that wait's open gave (the file is then read from there, not opened again).
  struct Held {
    FileInfo::HeldRequest request;
    std::size_t bytes;  // request.Bytes(), counted in heldBytes_
    std::optional<Files::LeaseWaits::Opened> reopened;
  };
  using Request = FileInfo::HeldRequest;

  void Worker();
  IEventBus* AcquireBus();
  // Answers an information request refused for want of room, on `bus` (the one delivering it, or the
  // configuration's when none is given), and counts it; counts a written-file report refused.
  void Refuse(IEventBus* bus, IEvent* event);
  // Takes a request's place in the bounds; false (nothing taken) when it does not fit. Under queueLock_.
  bool TakeRoom(std::size_t bytes);
  void GiveRoom(std::size_t bytes);
  void ServeHeld(const Request& request, Files::LeaseWaits::Opened* reopened);
  NTSTATUS ReadWithinBound(std::function<void()> read);
  // Hands the leased file's entry to the lease waits, whose open puts the request back on the queue;
  // false (the request is answered as a failed open) when there is no entry or the waits refuse it.
  bool Park(const Request& request, PathWalk::Fd& leased);
  // Queues a parked request again with its file; false when it cannot be queued (no memory).
  bool Requeue(Request request, std::size_t bytes, Files::LeaseWaits::Opened opened);
  void AnswerFileInformation(const Request& request, _QV_EVENT_TYPE answerType, Files::LeaseWaits::Opened* reopened);
  // The error event for a request of `answerType`'s family, thrown on `bus` (on the configuration's bus
  // when null).
  void ThrowError(IEventBus* bus, const UNICODE_STRING* name, _QV_EVENT_TYPE answerType, NTSTATUS status);
  void ThrowError(const Request& request, _QV_EVENT_TYPE answerType, NTSTATUS status);
  void ReportFileWritten(const Request& request, Files::LeaseWaits::Opened* reopened);

  std::mutex queueLock_;
  std::condition_variable wake_;
  std::deque<Held> queue_;
  // Held requests and their bytes: taken under queueLock_ (so the bounds are checked and taken at once),
  // given back by the worker as each is served.
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> heldBytes_{0};
  BoundedRead::Reader reader_{kReadBound};
  Files::LeaseWaits leaseWaits_;
  std::atomic<bool> running_{false};
  bool workerStarted_ = false;
  std::thread worker_;
  Utils::IFileType* classifier_ = nullptr;
  IEventBus* testBus_ = nullptr;
};

}  // namespace Actors
