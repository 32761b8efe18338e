#pragma once
// Answers requests for the code-signing state of one file: hashes the file with SHA-256 (streamed in
// 64 KiB chunks, bounded in size), validates its signature against the requirement "anchor apple" and
// throws one answer (plain or with context), or the error answer when the file cannot be hashed or
// examined. Hosted on the bus by SwiftComponent::EventReceiver (class 0x040003F7).
//
// The bus thread that delivers a request only queues it (a queue bounded in entries and in bytes: a
// request that finds no room is answered at once with the error answer, not examined, and counted in a
// row of the statistics text); one worker thread of the actor serves them in arrival
// order and throws the answers from there. Each file is opened and read on a reader thread that the
// worker waits for within kReadBound: a read that stalls (a file system that stopped answering) is
// answered as a file that cannot be read, and the requests after it are served. The bus of the actor's
// configuration is looked up for each request and held only while an answer is thrown, never while a
// file is read or a request waits: a stopping bus (a reload or a stop) waits for its last holder. Once it
// stops its requests are let go of unanswered; a read gives up its file between two chunks once the bus
// stops or the worker stopped waiting for it, and the actor goes without waiting for a read.
//
// A file or signature record that its owner holds a lease on does not hold the queue: the request is
// parked with what it opened so far, the leased entry is opened on a waiting thread of Files::LeaseWaits
// (until the holder gives the lease back or the kernel takes it away), and the request comes back to
// the worker, ahead of the queue and outside its bound, with the opened file to go on with.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "NtCompat/Guid.h"
#include "Platform/Clock/Clock.h"
#include "Source/Core/Files/BoundedRead.h"
#include "Source/Core/Files/LeaseWaits.h"
#include "Source/Core/Files/WholeFileDigest.h"
#include "Source/Events/ObjectLayer/QVFComponent.h"
#include "Source/utils/NSError.h"

namespace Platform::CodeSigning {
class StaticCode;
}  // namespace Platform::CodeSigning
class QVUniversalFields;

class SignInfoActor : public QVFComponent, public QVFEventReceiverProtocol {
  struct Key {};

 public:
  struct Error {
    enum class Case { unableToOpenFile, unableToComputeHash };
    Case kind;
    std::string filename;  // unableToOpenFile only
    bool operator==(const Error&) const = default;
  };
  using SHA256Hash = std::array<std::uint8_t, 32>;

  // Flags of the validation results.
  static constexpr std::uint32_t kFlagsPlatformSigned = 0x02040000;
  static constexpr std::uint32_t kFlagsRequirementFailed = 0x00040000;
  static constexpr std::uint32_t kFlagsUnsigned = 0x00000200;
  static constexpr std::uint32_t kFlagsOther = 0x00020000;
  static constexpr std::uint32_t kErrorStatus = 0xC0000001;
  static constexpr std::size_t kChunkSize = Files::kDigestBlockSize;
  // A file larger than this (from the start, or grown while it is read) is not hashed: error answer.
  static constexpr std::uint64_t kMaxHashedSize = 500000000;
  // Requests waiting for the worker, and the bytes they hold (bytesOfRequest: the file name and a few
  // hundred bytes); one more that does not fit both is answered at once with the error answer. 64
  // requests fit whenever their names average under 4 KiB (a name may be up to 48 KiB of UTF-8).
  static constexpr std::size_t kQueueCapacity = 64;
  static constexpr std::size_t kQueueBytes = std::size_t{256} << 10;
  // How long the worker waits for one file's read (open, digest, signature record) before it answers
  // the file as one that cannot be read and goes on.
  static constexpr std::uint64_t kReadBound = Platform::TicksFromSeconds(20);
  // The platform's URL error for a text that is no URL.
  static constexpr std::int64_t kURLErrorBadURL = -1000;
  static constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

  explicit SignInfoActor(Key, void* context) : QVFComponent(context) {}
  ~SignInfoActor() override;
  // The actor with its worker started; none when no thread can be started.
  static std::shared_ptr<SignInfoActor> initWithContext(void* context);

  void processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                    std::uint32_t parameter) override;

  // What a request for `imageFileName` holds while it waits, counted against kQueueBytes.
  static std::size_t bytesOfRequest(const std::optional<std::string>& imageFileName);

  static std::expected<SHA256Hash, Error> getSha256Hash(const std::string& path);
  // The flags of the validation's result; the error of a step that could not run.
  static std::expected<std::uint32_t, NSError> getSignInfoFlags(const std::string& path);
  // The flags a validation status maps to.
  static std::uint32_t flagsForValidationStatus(std::int32_t status);
  static void sendSignInfoError(const std::shared_ptr<QVFEventBus>& bus,
                                const std::optional<std::string>& imageFileName,
                                const std::optional<UuidBytes>& cloudRequestId,
                                std::optional<std::uint64_t> targetProcessId);

 private:
  // What a request opened so far: the folder, the file's name in it, the file and its record.
  struct Opening;
  // One file's read, shared by the worker with the reader thread that runs it.
  struct FileRead;
  struct Request {
    std::optional<std::string> imageFileName;
    std::optional<std::uint64_t> targetProcessId;  // with-context requests only
    bool withContext = false;
    std::shared_ptr<QVUniversalFields> universalFields;
    // What was opened before the request waited for a lease; none for a request not yet served.
    std::shared_ptr<Opening> opening;
    std::size_t bytes = 0;  // what it holds, counted against kQueueBytes while it waits in the queue
  };
  // The request `event` makes, when it is one. Throws std::bad_alloc.
  static std::optional<Request> requestOf(const QVEvent& event);
  // Answers a request there is no room for on the bus that delivered it, and counts it. Under lock_
  // only the burst's count changes: the log says when a burst of refusals begins, and the worker says
  // how many it held once it makes room again.
  void refuse(const QVEvent& event, const std::optional<Request>& request, const std::shared_ptr<QVFEventBus>& bus);
  void Work();
  void handle(const Request& request);
  // Hands the leased entry of `request`'s opening to the lease waits; the request comes back to the
  // worker once it is opened. False when it is refused.
  bool park(const Request& request);
  // Puts a request whose leased entry was opened (or failed to be) back before the queue. Runs on a
  // waiting thread of the lease waits.
  void resume(Request request, Files::LeaseWaits::Opened opened);
  // Throws `made` (when there is one) on the bus of the actor's configuration, or lets the request go
  // unanswered once that bus stops.
  void answer(const Request& request, const std::shared_ptr<QVEvent>& made) const;
  // Opens what `opening` still lacks of the regular file at `path` and the signature record beside it:
  // the file through the path walker (a link is followed only in a folder that nobody but root can
  // change, never at the file's own name (ELOOP), and a FIFO or a device is never opened (EINVAL)), the
  // record from the same folder only when root or the file's owner made it (another user's is taken for
  // none, never opened nor waited for: Platform::CodeSigning::OpenRecordBeside). The code of both once
  // opened; EWOULDBLOCK with the leased entry in `opening` when one of them is leased (the result of
  // that entry's waiting open, put in `opening`, goes to it next time); errno's value otherwise.
  static std::expected<Platform::CodeSigning::StaticCode, int> openCode(const std::string& path, Opening& opening);
  // The digest and flags of the file at `path`, read through one open file; STATUS_PENDING when the file
  // or its record is leased (`opening` holds what was opened and the leased entry), STATUS_CANCELLED once
  // `giveUp` said so, another failure when the file cannot be read or examined. Touches no actor: it
  // runs on a reader thread, which may still run it after the worker gave up waiting.
  static NTSTATUS examine(const std::string& path, Opening& opening, const Files::GiveUp& giveUp, SHA256Hash* sha256,
                          std::uint32_t* flags);
  void sendSignInfoError(const Request& request) const;
  // The error answer with these fields; none when it cannot be built.
  static std::shared_ptr<QVEvent> errorAnswer(const std::optional<std::string>& imageFileName,
                                              const std::optional<UuidBytes>& cloudRequestId,
                                              std::optional<std::uint64_t> targetProcessId);
  // The digest of the open file's bytes, the whole file read once within the size bound; the status
  // of the reading otherwise (STATUS_CANCELLED once `giveUp` said so).
  static std::expected<Files::WholeFileDigest, NTSTATUS> digestOf(const Platform::CodeSigning::StaticCode& code,
                                                                  const Files::GiveUp& giveUp);
  // The flags of the validation of the bytes that were hashed, so the answer's hash and flags describe
  // the same bytes even when the file is replaced or rewritten after it was read.
  static std::expected<std::uint32_t, NSError> signInfoFlags(const Platform::CodeSigning::StaticCode& code,
                                                             const Files::WholeFileDigest& digest);
  template <class Arguments>
  static Arguments AnswerArguments(const Request& request, const SHA256Hash& hash, std::uint32_t flags);

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  std::size_t queuedBytes_ = 0;       // of the requests in queue_
  std::uint64_t refusedInBurst_ = 0;  // refused since the queue was last found with room
  // Requests back from a lease wait: served before the queue and not counted in its bound (the lease
  // waits bound how many wait).
  std::deque<Request> resumed_;
  std::atomic<bool> stopping_{false};
  BoundedRead::Reader reader_{kReadBound};
  Files::LeaseWaits leaseWaits_;
  std::thread worker_;
};
