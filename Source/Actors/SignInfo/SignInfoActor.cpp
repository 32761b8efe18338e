#include "Source/Actors/SignInfo/SignInfoActor.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "CoreUtils/Log.h"
#include "Events/Typed/EventClasses.h"
#include "Platform/CodeSigning/CodeSigning.h"
#include "Source/Core/Files/PathWalk.h"
#include "Source/Core/Statistics/LossCounter.h"

namespace {

using Platform::CodeSigning::StaticCode;

// The requirement every file is validated against.
constexpr const char* kRequirementText = "anchor apple";

// Requests answered as not examined because the queue had no room for them.
Statistics::LossCounter refusedRequests{"Code Signing Refused"};

}  // namespace

// What a request opened so far. The file and its record are opened from one folder descriptor, never by
// name again, so a request that waited for a lease goes on with the same folder.
struct SignInfoActor::Opening {
  PathWalk::Fd folder;
  std::string name;  // the file's name in `folder`
  PathWalk::Fd file;
  std::optional<std::expected<PathWalk::Fd, int>> record;  // once looked up: the record or the errno
  PathWalk::Fd leased;                                     // the entry of the first of them that is leased
  std::optional<Files::LeaseWaits::Opened> waited;         // what the waiting open of that entry gave
};

// One file's read, shared by the worker with the reader thread that runs it: a read that stalls and is
// abandoned ends on it after the request was answered, or after the actor went.
struct SignInfoActor::FileRead {
  FileRead(std::string name, std::shared_ptr<Opening> opened) : path(std::move(name)), opening(std::move(opened)) {}
  std::string path;
  std::shared_ptr<Opening> opening;    // the worker's again once the read returned
  std::atomic<bool> abandoned{false};  // the worker stopped waiting: the file is given up at its next chunk
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  SHA256Hash sha256{};
  std::uint32_t flags = 0;
};

namespace {

// The bus of the configuration `context`, unless it stops: a stopping bus (a reload retires it, or the
// daemon stops) waits for its last holder, and nobody is left to hear an answer on it.
std::shared_ptr<QVFEventBus> LiveBus(void* context) {
  std::shared_ptr<QVFEventBus> bus = QVFEventBus::initWithConfigurationContext(context);
  return bus != nullptr && !bus->isStopping() ? bus : nullptr;
}

void LetGo(const std::optional<std::string>& imageFileName) {
  Log::info(
      [&] { return "Letting go of the code-signing request for " + imageFileName.value_or("") + ": its bus stops"; });
}

std::string Reason(NTSTATUS status) {
  switch (status) {
    case STATUS_FILE_TOO_LARGE:
      return "larger than " + std::to_string(SignInfoActor::kMaxHashedSize) + " bytes";
    case STATUS_FILE_INVALID:
      return "it changed while it was read";
    case STATUS_INSUFFICIENT_RESOURCES:
      return "out of memory";
    default:
      return "read error";
  }
}

}  // namespace

// The fields both answers share: no SHA-1 (20 zero bytes), no signature state, key usages or keys.
template <class Arguments>
Arguments SignInfoActor::AnswerArguments(const Request& request, const SHA256Hash& hash, std::uint32_t flags) {
  Arguments arguments{};
  arguments.imageFileName = request.imageFileName;
  arguments.sHA1HashData = std::vector<std::uint8_t>(20, 0);
  arguments.signatureState = QVUInt16Number::numberWithValue(0);
  arguments.extendedKeyUsages = QVUInt32Number::numberWithValue(0);
  arguments.publicKeys = QVUInt32Number::numberWithValue(0);
  arguments.sHA256HashData = std::vector<std::uint8_t>(hash.begin(), hash.end());
  arguments.signatureErrorState = QVUInt16Number::numberWithValue(0);
  arguments.signInfoFlags = QVUInt32Number::numberWithValue(flags);
  arguments.universalFields = request.universalFields;
  return arguments;
}

std::expected<StaticCode, int> SignInfoActor::openCode(const std::string& path, Opening& opening) {
  if (opening.waited) {
    Files::LeaseWaits::Opened waited = std::move(*opening.waited);
    opening.waited.reset();
    if (!waited) return std::unexpected(waited.error());
    if (!opening.file) {
      opening.file = std::move(*waited);
    } else {
      opening.record = std::move(*waited);
    }
  }
  if (!opening.folder) {
    auto parent = PathWalk::OpenParent(path);
    if (!parent) return std::unexpected(parent.error());
    opening.folder = std::move(parent->folder);
    opening.name = std::move(parent->name);
  }
  if (!opening.file) {
    auto file = PathWalk::OpenRegularFileAt(opening.folder.get(), opening.name, nullptr, &opening.leased);
    if (!file) return std::unexpected(file.error());
    opening.file = std::move(*file);
  }
  if (!opening.record) {
    // Only a record of root or of the file's owner is opened (a stranger's is taken for none): no user's
    // record, or lease on it, holds or changes the answer for another owner's file.
    struct stat file {};
    if (::fstat(opening.file.get(), &file) != 0) return std::unexpected(errno);
    int leased = -1;
    auto record = Platform::CodeSigning::OpenRecordBeside(opening.folder.get(), opening.name, file.st_uid, &leased);
    if (leased >= 0) {
      opening.leased = PathWalk::Fd(leased);
      return std::unexpected(record.error());
    }
    opening.record = record ? std::expected<PathWalk::Fd, int>(PathWalk::Fd(*record)) : std::unexpected(record.error());
  }
  std::expected<int, int> recordFd = *opening.record ? std::expected<int, int>((*opening.record)->release())
                                                     : std::unexpected(opening.record->error());
  auto code = StaticCode::OfOpenFile(opening.file.release(), recordFd, path);
  if (!code) return std::unexpected(ENOMEM);
  return std::move(*code);
}

std::shared_ptr<SignInfoActor> SignInfoActor::initWithContext(void* context) {
  auto actor = std::make_shared<SignInfoActor>(Key{}, context);
  try {
    actor->worker_ = std::thread([self = actor.get()] { self->Work(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return actor;
}

SignInfoActor::~SignInfoActor() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // No parked request comes back from now on (its `done` uses this actor), and none is parked anew.
  leaseWaits_.Stop();
  // A read the worker waits for is abandoned at once: it gives up its file at its next chunk, should it
  // ever return, and ends on state of its own. The requests still queued or parked go unanswered (their
  // bus is being finalized).
  reader_.Stop();
  if (worker_.joinable()) worker_.join();
}

std::optional<SignInfoActor::Request> SignInfoActor::requestOf(const QVEvent& event) {
  Request request;
  const QVEventClass& eventClass = event.eventClass();
  if (eventClass.isSubclassOf(QVEventSignInfoRequestMac::kClass)) {
    request.imageFileName = static_cast<const QVEventSignInfoRequestMac&>(event).imageFileName();
  } else if (eventClass.isSubclassOf(QVEventSignInfoRequestWithContextMacV1::kClass)) {
    const auto& withContext = static_cast<const QVEventSignInfoRequestWithContextMacV1&>(event);
    request.withContext = true;
    request.imageFileName = withContext.imageFileName();
    if (auto pid = withContext.targetProcessId()) request.targetProcessId = pid->value();
  } else {
    return std::nullopt;
  }
  request.universalFields = std::make_shared<QVUniversalFields>();
  request.universalFields->setCloudRequestId(event.cloudRequestId());
  request.bytes = bytesOfRequest(request.imageFileName);
  return request;
}

std::size_t SignInfoActor::bytesOfRequest(const std::optional<std::string>& imageFileName) {
  return sizeof(Request) + sizeof(QVUniversalFields) + (imageFileName ? imageFileName->size() : 0);
}

void SignInfoActor::processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                                 std::uint32_t) {
  if (event == nullptr) return;
  std::optional<Request> request;
  try {
    request = requestOf(*event);
    if (!request) {
      Log::error([&] { return "Received unexpected event: " + std::string(event->eventClass().name); });
      return;
    }
    std::lock_guard guard(lock_);
    if (queue_.size() < kQueueCapacity && queuedBytes_ + request->bytes <= kQueueBytes) {
      queue_.push_back(std::move(*request));
      queuedBytes_ += queue_.back().bytes;
      wake_.notify_one();
      return;
    }
  } catch (const std::bad_alloc&) {
    // No memory to hold the request: refused like one that finds the queue full.
  }
  refuse(*event, request, bus);
}

void SignInfoActor::refuse(const QVEvent& event, const std::optional<Request>& request,
                           const std::shared_ptr<QVFEventBus>& bus) {
  refusedRequests.Add();
  bool burstBegins = false;
  {
    std::lock_guard guard(lock_);
    burstBegins = refusedInBurst_++ == 0;
  }
  if (burstBegins) {
    Log::error("Too many code-signing requests waiting: answering them as not examined until the queue has room");
  }
  // Answered now on the delivering bus, as a file that could not be examined, rather than held or
  // dropped unanswered.
  sendSignInfoError(bus, request ? request->imageFileName : std::nullopt, event.cloudRequestId(),
                    request ? request->targetProcessId : std::nullopt);
}

void SignInfoActor::Work() {
  pthread_setname_np(pthread_self(), "SignInfoThread");
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || !queue_.empty() || !resumed_.empty(); });
    if (stopping_) return;
    // A request back from a lease wait first: it has waited longest, and holds an open file.
    const bool fromQueue = resumed_.empty();
    std::deque<Request>& from = fromQueue ? queue_ : resumed_;
    Request request = std::move(from.front());
    from.pop_front();
    const std::uint64_t burst = fromQueue ? std::exchange(refusedInBurst_, 0) : 0;
    if (fromQueue) queuedBytes_ -= request.bytes;
    guard.unlock();
    if (burst > 0) {
      Log::error([&] {
        return "Answered " + std::to_string(burst) + " code-signing requests as not examined while the queue was full";
      });
    }
    // The requests of a bus that stops are let go of unread.
    if (LiveBus(configurationContext()) != nullptr) {
      handle(request);
    } else {
      LetGo(request.imageFileName);
    }
    guard.lock();
  }
}

void SignInfoActor::handle(const Request& request) {
  auto read = std::make_shared<FileRead>(request.imageFileName.value_or(""),
                                         request.opening ? request.opening : std::make_shared<Opening>());
  // Neither the read nor the worker holds the actor or the bus while the file is read: the read looks
  // the bus up before each chunk, and gives the file up once the bus stops or the worker stopped waiting
  // for it.
  const NTSTATUS waited = reader_.Run([read, context = configurationContext()] {
    const auto giveUp = [&read, context] { return read->abandoned.load() || LiveBus(context) == nullptr; };
    read->status = examine(read->path, *read->opening, giveUp, &read->sha256, &read->flags);
  });
  if (waited != STATUS_SUCCESS) read->abandoned = true;
  if (waited == STATUS_CANCELLED) return;  // the actor goes
  if (waited != STATUS_SUCCESS) {
    // Stalled past the bound, or every reader is held by stalled reads: a file that cannot be read.
    Log::error([&] {
      return "Gave up reading file " + read->path + " for hashing: " +
             (waited == STATUS_IO_TIMEOUT ? "no answer within the bound" : "every reader is held by stalled reads");
    });
    return sendSignInfoError(request);
  }
  if (read->status == STATUS_CANCELLED) return LetGo(request.imageFileName);  // its bus stops
  if (read->status == STATUS_PENDING) {
    // Leased: the request waits for the lease without holding the queue.
    Request parked = request;
    parked.opening = read->opening;
    if (park(parked)) return;
    if (stopping_) return;  // the actor goes: nothing is answered
    Log::error([&] { return "Unable to open file " + read->path + " for hashing: too many leased files wait"; });
    return sendSignInfoError(request);
  }
  if (!NT_SUCCESS(read->status)) return sendSignInfoError(request);
  const std::string& path = read->path;
  std::shared_ptr<QVEvent> made;
  if (request.withContext) {
    auto arguments = AnswerArguments<QVEventSignInfoWithContextMacV5::Arguments>(request, read->sha256, read->flags);
    arguments.targetProcessId =
        request.targetProcessId ? QVUInt64Number::numberWithValue(*request.targetProcessId) : nullptr;
    made = QVEventSignInfoWithContextMacV5::initWithImageFileName(arguments);
  } else {
    made = QVEventSignInfoMacV5::initWithImageFileName(
        AnswerArguments<QVEventSignInfoMacV5::Arguments>(request, read->sha256, read->flags));
  }
  if (made == nullptr) {
    // An answer that cannot be built (a file name without a counted form, say) still gets one.
    Log::error([&] { return "Failed to build the code-signing answer for " + path; });
    return sendSignInfoError(request);
  }
  answer(request, made);
}

bool SignInfoActor::park(const Request& request) {
  // The entry is taken out before `done` may run: from then on the waiting thread owns the opening.
  PathWalk::Fd entry = std::move(request.opening->leased);
  return leaseWaits_.Open(std::move(entry), [this, request](Files::LeaseWaits::Opened opened, const struct stat&) {
    resume(request, std::move(opened));
  });
}

void SignInfoActor::resume(Request request, Files::LeaseWaits::Opened opened) {
  request.opening->waited = std::move(opened);
  std::lock_guard guard(lock_);
  resumed_.push_back(std::move(request));
  wake_.notify_one();
}

void SignInfoActor::answer(const Request& request, const std::shared_ptr<QVEvent>& made) const {
  if (made == nullptr) return;
  if (const std::shared_ptr<QVFEventBus> bus = LiveBus(configurationContext())) {
    bus->throwEvent(made);
  } else {
    LetGo(request.imageFileName);
  }
}

NTSTATUS SignInfoActor::examine(const std::string& path, Opening& opening, const Files::GiveUp& giveUp,
                                SHA256Hash* sha256, std::uint32_t* flags) {
  // One open file is hashed, and its signature record checked against exactly the bytes hashed: a file
  // replaced or rewritten in between never pairs the hash of one content with the signature of another.
  const auto code = openCode(path, opening);
  if (!code && opening.leased) return STATUS_PENDING;
  if (!code) {
    Log::error(
        [&] { return "Unable to open file " + path + " for hashing: " + NSError::posix(code.error()).description(); });
    return STATUS_UNSUCCESSFUL;
  }
  const auto digest = digestOf(*code, giveUp);
  if (!digest) return digest.error();
  const auto checked = signInfoFlags(*code, *digest);
  if (!checked) return STATUS_UNSUCCESSFUL;
  *sha256 = digest->sha256;
  *flags = *checked;
  return STATUS_SUCCESS;
}

std::expected<Files::WholeFileDigest, NTSTATUS> SignInfoActor::digestOf(const StaticCode& code,
                                                                        const Files::GiveUp& giveUp) {
  Files::WholeFileDigest digest;
  const NTSTATUS status = Files::DigestWholeFile(code.descriptor(), kMaxHashedSize, giveUp, &digest);
  if (status == STATUS_CANCELLED) return std::unexpected(status);
  if (!NT_SUCCESS(status)) {
    Log::error([&] { return "Failed to hash file " + code.path() + ": " + Reason(status); });
    return std::unexpected(status);
  }
  return digest;
}

std::expected<SignInfoActor::SHA256Hash, SignInfoActor::Error> SignInfoActor::getSha256Hash(const std::string& path) {
  // A file that cannot be opened is refused here rather than hashed as empty input: its hash would be
  // reported as the file's.
  Opening opening;  // a leased file or record is one that cannot be opened
  const auto code = openCode(path, opening);
  if (!code) {
    Log::error([&] { return "Unable to open file " + path + " for hashing"; });
    return std::unexpected(Error{Error::Case::unableToOpenFile, path});
  }
  const auto digest = digestOf(*code, nullptr);
  if (!digest) return std::unexpected(Error{Error::Case::unableToComputeHash, {}});
  return digest->sha256;
}

std::uint32_t SignInfoActor::flagsForValidationStatus(std::int32_t status) {
  switch (status) {
    case Platform::CodeSigning::errSecSuccess:
      return kFlagsPlatformSigned;
    case Platform::CodeSigning::errSecCSReqFailed:
      return kFlagsRequirementFailed;
    case Platform::CodeSigning::errSecCSUnsigned:
      return kFlagsUnsigned;
    default:
      return kFlagsOther;
  }
}

std::expected<std::uint32_t, NSError> SignInfoActor::getSignInfoFlags(const std::string& path) {
  // The path is taken as a file-system path (a file URL), so a path with a space or another character
  // that a URL text would need escaped is examined like any other.
  if (path.empty()) return std::unexpected(NSError{kURLErrorDomain, kURLErrorBadURL, {}});
  Opening opening;  // a leased file or record is one that cannot be opened
  auto code = openCode(path, opening);
  if (!code) return std::unexpected(NSError::status(Platform::CodeSigning::errSecCSStaticCodeNotFound));
  auto requirement = Platform::CodeSigning::Requirement::FromString(kRequirementText);
  if (!requirement) return std::unexpected(NSError::status(requirement.error()));
  return flagsForValidationStatus(code->CheckValidity(*requirement));
}

std::expected<std::uint32_t, NSError> SignInfoActor::signInfoFlags(const StaticCode& code,
                                                                   const Files::WholeFileDigest& digest) {
  auto requirement = Platform::CodeSigning::Requirement::FromString(kRequirementText);
  if (!requirement) return std::unexpected(NSError::status(requirement.error()));
  const std::uint32_t flags =
      flagsForValidationStatus(code.CheckValidity(*requirement, {digest.state.size, digest.sha256}));
  Log::debug([&] { return "Returning " + std::to_string(flags) + " for " + code.path(); });
  return flags;
}

void SignInfoActor::sendSignInfoError(const Request& request) const {
  answer(request, errorAnswer(request.imageFileName, request.universalFields->cloudRequestId(),
                              request.withContext ? request.targetProcessId : std::nullopt));
}

void SignInfoActor::sendSignInfoError(const std::shared_ptr<QVFEventBus>& bus,
                                      const std::optional<std::string>& imageFileName,
                                      const std::optional<UuidBytes>& cloudRequestId,
                                      std::optional<std::uint64_t> targetProcessId) {
  if (auto error = errorAnswer(imageFileName, cloudRequestId, targetProcessId)) bus->throwEvent(error);
}

std::shared_ptr<QVEvent> SignInfoActor::errorAnswer(const std::optional<std::string>& imageFileName,
                                                    const std::optional<UuidBytes>& cloudRequestId,
                                                    std::optional<std::uint64_t> targetProcessId) {
  auto universalFields = std::make_shared<QVUniversalFields>();
  universalFields->setCloudRequestId(cloudRequestId);
  const auto build = [&](const std::optional<std::string>& name) {
    return QVEventSignInfoErrorMacV3::initWithStatus({
        .status_ = QVUInt32Number::numberWithValue(kErrorStatus),
        .imageFileName = name,
        .targetProcessId = targetProcessId ? QVUInt64Number::numberWithValue(*targetProcessId) : nullptr,
        .elapsedSystemTime = QVInt64Number::numberWithValue(0),
        .kernelTime = QVInt64Number::numberWithValue(0),
        .universalFields = universalFields,
    });
  };
  auto error = build(imageFileName);
  // A name the answer cannot carry (an event's text holds fewer characters than a request may bring) is
  // left out rather than the answer: the cloud request id and the target process still name the request.
  if (error == nullptr && imageFileName) error = build(std::nullopt);
  if (error == nullptr) Log::error("Failed to build the code-signing error answer");
  return error;
}
