#include "Source/Engine/FileInfo/FileInfoActor.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Events/EventBuilder.h"
#include "Source/Core/Files/PathWalk.h"
#include "Source/Core/Files/WholeFileDigest.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Statistics/LossCounter.h"
#include "Source/Core/Strings/StringHelpers.h"
#include "Source/Engine/FileInfo/FileContent.h"

namespace Actors {
namespace {

using F = FileInfoActor::Fields;

// How long the worker waits for the next request when the queue is empty.
constexpr auto kIdleWait = std::chrono::milliseconds(100);

// Information requests answered as not examined, and written-file reports dropped, for want of room.
Statistics::LossCounter refusedRequests{"File Info Refused"};
Statistics::LossCounter refusedReports{"File Reports Refused"};

template <typename T>
void SetIfHeld(Events::EventBuilder& builder, std::uint16_t fieldId, const std::optional<T>& value) {
  if (value) builder.Set(fieldId, &*value);
}

// The request's path as UTF-8 text. A NUL inside the counted string would make open() name another
// file, so it is refused.
NTSTATUS PathOf(const UNICODE_STRING& name, std::string* path) {
  const std::size_t units = name.Length / sizeof(char16_t);
  for (std::size_t i = 0; i < units; ++i) {
    if (name.Buffer[i] == u'\0') return STATUS_OBJECT_NAME_INVALID;
  }
  char* text = nullptr;
  std::size_t length = 0;
  const NTSTATUS status = UnicodeStringToUTF8String(&text, &length, &name);
  if (!NT_SUCCESS(status)) return status;
  try {
    path->assign(text, length);
  } catch (const std::bad_alloc&) {
    FreePool(text);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  FreePool(text);
  return STATUS_SUCCESS;
}

// A bus reference, released when it goes.
class HeldBus {
 public:
  explicit HeldBus(IEventBus* bus) : bus_(bus) {}
  HeldBus(const HeldBus&) = delete;
  HeldBus& operator=(const HeldBus&) = delete;
  ~HeldBus() {
    if (bus_ != nullptr) bus_->Release();
  }
  IEventBus* get() const { return bus_; }

 private:
  IEventBus* bus_;
};

// What the reader thread learns of one file. The read shares it with the worker: a read that stalls and
// is abandoned ends on it long after the request was answered, and the file is closed by whichever of
// the two lets go last.
struct FileRead {
  explicit FileRead(std::string name) : path(std::move(name)) {}
  std::string path;
  PathWalk::Fd file;
  bool reopened = false;  // the open was made by the wait for the file's lease: `file` or `status` holds it
  PathWalk::Fd leased;    // the entry of a file found leased, for that wait
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  FileInfo::FileAttributes attributes;
  bool overLimit = false;  // larger than kMaxHashedSize, or grew past it while it was hashed
  Files::WholeFileDigest digest;
  std::vector<std::uint8_t> head;
};

// The read of `path`; a request back from the wait for its file's lease starts from that wait's open.
std::shared_ptr<FileRead> NewRead(std::string path, Files::LeaseWaits::Opened* reopened) {
  auto read = std::make_shared<FileRead>(std::move(path));
  if (reopened != nullptr) {
    read->reopened = true;
    if (*reopened) {
      read->file = std::move(**reopened);
      read->status = STATUS_SUCCESS;
    } else {
      read->status = FileInfo::StatusOfFailedOpen(reopened->error());
    }
  }
  return read;
}

// The attributes are those of the file that was opened, not of whatever the path names by now. A leased
// file is not waited for here: the open fails at once and hands out the entry for the lease wait.
void OpenAndExamine(FileRead& read) {
  if (!read.reopened) read.status = FileInfo::OpenForReading(read.path, &read.file, &read.leased);
  if (NT_SUCCESS(read.status)) read.status = FileInfo::ReadAttributes(read.file.get(), &read.attributes);
}

// A parked request: given back to the queue with the opened file, or let go of with the wait when that
// wait ends without it (a stop). Its end never touches the actor, which may be gone.
struct ParkedRequest {
  FileInfo::HeldRequest request;
  std::size_t bytes;
};

// Too large from the start or grown past the bound while read: over the limit, nothing is thrown. Any
// other failure, a file changed while it was read among them (STATUS_FILE_INVALID), is the error event.
// The attributes were read before the digest: the file must have stayed as they found it until the
// digest's end, or they and the digest would describe different files. The digest hands back its first
// `headBytes` bytes hashed, which is what the header and the type are judged from.
void Hash(FileRead& read, std::size_t headBytes) {
  read.status =
      Files::DigestWholeFile(read.file.get(), FileInfoActor::kMaxHashedSize, nullptr, &read.digest, headBytes);
  if (read.status == STATUS_FILE_TOO_LARGE) {
    read.overLimit = true;
    read.status = STATUS_SUCCESS;
  } else if (NT_SUCCESS(read.status) && read.digest.state != read.attributes.state) {
    read.status = STATUS_FILE_INVALID;
  }
}

// The head classified before the digest (in a read of its own, ahead of the choice whether to hash)
// must be the first bytes hashed, all of them: the times cannot show a store through a shared mapping,
// nor a same-size write within one tick of a coarse clock, made in between.
void HashAfterClassifiedHead(FileRead& read) {
  Hash(read, FileInfoActor::kClassifiedBytes);
  if (NT_SUCCESS(read.status) && !read.overLimit && read.digest.head != read.head) read.status = STATUS_FILE_INVALID;
}

}  // namespace

NTSTATUS FileInfoActor::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<FileInfoActor, kActivationOrdinaryInitialize>::CreateInstance(context, out);
}

void FileInfoActor::UseForTesting(IEventBus* bus, Utils::IFileType* classifier) {
  if (bus != nullptr) bus->AddRef();
  if (classifier != nullptr) classifier->AddRef();
  testBus_ = bus;
  classifier_ = classifier;
}

NTSTATUS FileInfoActor::Initialize() {
  if (classifier_ == nullptr) {
    void* classifier = nullptr;
    if (NT_SUCCESS(Com::CreateClassInstance(GetConfigurationContext(), ClassIds::kFileType,
                                            Utils::IFileType::kInterfaceId, &classifier))) {
      classifier_ = static_cast<Utils::IFileType*>(classifier);
    }
  }
  running_.store(true, std::memory_order_release);
  try {
    worker_ = std::thread([this] { Worker(); });
  } catch (const std::system_error&) {
    running_.store(false, std::memory_order_release);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  workerStarted_ = true;
  return STATUS_SUCCESS;
}

FileInfoActor::~FileInfoActor() {
  {
    std::lock_guard guard(queueLock_);
    running_.store(false, std::memory_order_release);
  }
  wake_.notify_all();
  // A read the worker waits for is abandoned at once: it ends on its own state, after the actor is gone.
  reader_.Stop();
  // No lease wait gives a request back after this; the ones still waiting release theirs when they end.
  leaseWaits_.Stop();
  if (workerStarted_) worker_.join();
  queue_.clear();
  if (classifier_ != nullptr) classifier_->Release();
  if (testBus_ != nullptr) testBus_->Release();
}

NTSTATUS FileInfoActor::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (event == nullptr) return STATUS_SUCCESS;
  const std::uint16_t base = event->GetEventType() & 0xFFF;
  if (base != kFileInfoRequestBaseId && base != kVnodeOperationBaseId && base != kLocalFileInfoRequestBaseId) {
    return STATUS_SUCCESS;
  }
  try {
    Request request = Request::Of(event);
    const std::size_t bytes = request.Bytes();
    std::lock_guard guard(queueLock_);
    if (TakeRoom(bytes)) {
      try {
        queue_.push_back(Held{std::move(request), bytes, std::nullopt});
        return STATUS_SUCCESS;
      } catch (const std::bad_alloc&) {
        GiveRoom(bytes);
      }
    }
  } catch (const std::bad_alloc&) {
  }
  Refuse(context != nullptr ? context->Bus : nullptr, event);
  return STATUS_SUCCESS;
}

bool FileInfoActor::TakeRoom(std::size_t bytes) {
  if (held_.load(std::memory_order_relaxed) >= kMaxHeldRequests ||
      heldBytes_.load(std::memory_order_relaxed) + bytes > kMaxHeldBytes) {
    return false;
  }
  held_.fetch_add(1, std::memory_order_relaxed);
  heldBytes_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void FileInfoActor::GiveRoom(std::size_t bytes) {
  heldBytes_.fetch_sub(bytes, std::memory_order_relaxed);
  held_.fetch_sub(1, std::memory_order_relaxed);
}

void FileInfoActor::Refuse(IEventBus* bus, IEvent* event) {
  const std::uint16_t base = event->GetEventType() & 0xFFF;
  if (base == kVnodeOperationBaseId) return refusedReports.Add();  // a written-file report has no answer
  refusedRequests.Add();
  // A request without a path gets no answer, served or not.
  const auto* name = static_cast<const UNICODE_STRING*>(event->GetFieldPointer(F::kTargetFileName));
  if (name != nullptr) {
    ThrowError(bus, name, base == kFileInfoRequestBaseId ? kFileInfoType : kLocalFileInfoType, kRefusedStatus);
  }
}

void FileInfoActor::Serve(IEvent* event) {
  try {
    ServeHeld(Request::Of(event), nullptr);
  } catch (const std::bad_alloc&) {
    Refuse(nullptr, event);
  }
}

IEventBus* FileInfoActor::AcquireBus() {
  if (testBus_ != nullptr) {
    testBus_->AddRef();
    return testBus_;
  }
  void* bus = nullptr;
  if (!NT_SUCCESS(GetEventBusByContext(GetConfigurationContext(), IEventBus::kInterfaceId, &bus))) return nullptr;
  return static_cast<IEventBus*>(bus);
}

void FileInfoActor::Worker() {
  pthread_setname_np(pthread_self(), "FileTypeThread");
  std::unique_lock guard(queueLock_);
  while (running_.load(std::memory_order_acquire)) {
    if (!queue_.empty()) {
      std::deque<Held> batch;
      batch.swap(queue_);
      guard.unlock();
      for (Held& held : batch) {
        // A configuration that retires waits for its bus's last holder, and once it is retiring the
        // look-up fails: the rest of the batch is then released unserved instead of holding the
        // retirement (or the stop) for every file taken. Without a bus nothing can be answered.
        if (running_.load(std::memory_order_acquire)) {
          if (IEventBus* bus = AcquireBus(); bus != nullptr) {
            bus->Release();
            ServeHeld(held.request, held.reopened ? &*held.reopened : nullptr);
          }
        }
        GiveRoom(held.bytes);
        held = Held{};
      }
      guard.lock();
      continue;
    }
    wake_.wait_for(guard, kIdleWait);
  }
}

void FileInfoActor::ServeHeld(const Request& request, Files::LeaseWaits::Opened* reopened) {
  const std::uint16_t base = request.type & 0xFFF;
  const _QV_EVENT_TYPE answerType = base == kFileInfoRequestBaseId ? kFileInfoType : kLocalFileInfoType;
  try {
    switch (base) {
      case kFileInfoRequestBaseId:
      case kLocalFileInfoRequestBaseId:
        return AnswerFileInformation(request, answerType, reopened);
      case kVnodeOperationBaseId:
        return ReportFileWritten(request, reopened);
      default:
        return;
    }
  } catch (const std::bad_alloc&) {
    // A request that cannot be served for want of memory still gets its answer, if that can be built;
    // a written-file report has none.
  }
  if (base != kVnodeOperationBaseId) ThrowError(request, answerType, STATUS_INSUFFICIENT_RESOURCES);
}

// The bus is not held while the file is read: a stalled read holds no retirement of the configuration.
// A read that stalls past the bound, or that finds every reader held by stalled reads, is answered as a
// file that cannot be read. STATUS_CANCELLED when the actor stops meanwhile: nothing is answered then.
NTSTATUS FileInfoActor::ReadWithinBound(std::function<void()> read) {
  const NTSTATUS status = reader_.Run(std::move(read));
  return status == STATUS_SUCCESS || status == STATUS_CANCELLED ? status : STATUS_UNSUCCESSFUL;
}

// The parked request stays held (counted in held_) until the worker serves it again. The lease waits run
// `done` under their lock, on their thread: it only queues the request. A request refused while the actor
// runs (its owner's queue full) is answered as a failed open.
bool FileInfoActor::Park(const Request& request, PathWalk::Fd& leased) {
  if (!leased) return false;
  const std::size_t bytes = request.Bytes();
  auto parked = std::make_shared<ParkedRequest>(ParkedRequest{request, bytes});
  Files::LeaseWaits::Done done = [this, parked](Files::LeaseWaits::Opened opened, const struct stat&) {
    (void)Requeue(std::move(parked->request), parked->bytes, std::move(opened));
  };
  // A parked request counts among those held, beyond the bounds if need be: it was held already.
  held_.fetch_add(1, std::memory_order_relaxed);
  heldBytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (leaseWaits_.Open(std::move(leased), std::move(done))) return true;
  GiveRoom(bytes);
  // Refused because the actor stops (its lease waits stopped first): nothing is answered then.
  return !running_.load(std::memory_order_acquire);
}

bool FileInfoActor::Requeue(Request request, std::size_t bytes, Files::LeaseWaits::Opened opened) {
  try {
    std::lock_guard guard(queueLock_);
    queue_.push_back(Held{std::move(request), bytes, std::move(opened)});
  } catch (const std::bad_alloc&) {
    GiveRoom(bytes);
    if ((request.type & 0xFFF) == kVnodeOperationBaseId) {
      refusedReports.Add();
    } else {
      refusedRequests.Add();
    }
    return false;
  }
  wake_.notify_one();
  return true;
}

void FileInfoActor::ThrowError(IEventBus* bus, const UNICODE_STRING* name, _QV_EVENT_TYPE answerType, NTSTATUS status) {
  HeldBus configurationBus(bus == nullptr ? AcquireBus() : nullptr);
  if (bus == nullptr) bus = configurationBus.get();
  if (bus == nullptr) return;
  const _QV_EVENT_TYPE errorType = answerType == kFileInfoType ? kFileInfoErrorType : kLocalFileInfoErrorType;
  const std::uint32_t answerId = answerType;
  const auto code = static_cast<std::uint32_t>(status);
  Events::EventBuilder error(GetConfigurationContext(), bus, errorType);
  if (name != nullptr) error.Set(F::kTargetFileName, name);
  error.Set(F::kFileInfoEventId, &answerId);
  error.Set(F::kStatus, &code);
  (void)error.Throw();  // an error event that cannot be built ends quietly
}

void FileInfoActor::ThrowError(const Request& request, _QV_EVENT_TYPE answerType, NTSTATUS status) {
  UNICODE_STRING name;
  ThrowError(nullptr, request.Name(&name), answerType, status);
}

void FileInfoActor::AnswerFileInformation(const Request& request, _QV_EVENT_TYPE answerType,
                                          Files::LeaseWaits::Opened* reopened) {
  UNICODE_STRING nameStorage;
  const UNICODE_STRING* name = request.Name(&nameStorage);
  if (name == nullptr) return;
  if (name->Length == 0) return ThrowError(request, answerType, STATUS_INVALID_PARAMETER_4);

  std::string path;
  NTSTATUS status = PathOf(*name, &path);
  if (!NT_SUCCESS(status)) return ThrowError(request, answerType, status);
  auto read = NewRead(std::move(path), reopened);
  status = ReadWithinBound([read] {
    OpenAndExamine(*read);
    // The header is the digest's own first bytes: both describe one content.
    if (NT_SUCCESS(read->status)) Hash(*read, kHeaderBytes);
  });
  if (status == STATUS_CANCELLED) return;
  if (status == STATUS_SUCCESS && Park(request, read->leased)) return;
  if (NT_SUCCESS(status)) status = read->status;
  if (!NT_SUCCESS(status)) return ThrowError(request, answerType, status);
  if (read->overLimit) return;

  const FileInfo::FileAttributes& attributes = read->attributes;
  Files::WholeFileDigest& digest = read->digest;
  std::vector<std::uint8_t>& head = digest.head;
  const std::uint8_t script = FileInfo::IsScript(head.data(), head.size()) ? 1 : 0;
  const std::uint8_t binary = script == 0 && FileInfo::IsExecutableBinary(head.data(), head.size()) ? 1 : 0;
  _SIZED_BUFFER hash{static_cast<std::uint32_t>(digest.sha256.size()), digest.sha256.data()};
  _SIZED_BUFFER header{static_cast<std::uint32_t>(head.size()), head.data()};
  const std::uint32_t mode = attributes.mode;

  HeldBus bus(AcquireBus());
  if (bus.get() == nullptr) return;
  Events::EventBuilder answer(GetConfigurationContext(), bus.get(), answerType);
  answer.Set(F::kTargetFileName, name);
  answer.Set(F::kSha256, &hash);
  answer.Set(F::kSize, &attributes.size);
  answer.Set(F::kUid, &attributes.uid);
  answer.Set(F::kGid, &attributes.gid);
  answer.Set(F::kFlags, &attributes.flags);
  answer.Set(F::kFileId, &attributes.inode);
  answer.Set(F::kAccessTime, &attributes.accessTime);
  answer.Set(F::kModifyTime, &attributes.modifyTime);
  answer.Set(F::kChangeTime, &attributes.changeTime);
  answer.Set(F::kCreateTime, &attributes.birthTime);
  answer.Set(F::kFileMode, &mode);
  answer.Set(F::kFileHeader, &header);
  SetIfHeld(answer, F::kContextTimeStamp, request.timeStamp);
  SetIfHeld(answer, F::kContextProcessId, request.processId);
  SetIfHeld(answer, F::kContextThreadId, request.threadId);
  SetIfHeld(answer, F::kTreeId, request.treeId);
  answer.Set(F::kExecutableBinary, &binary);
  answer.Set(F::kExecutableScript, &script);
  status = answer.Throw();
  if (!NT_SUCCESS(status)) ThrowError(request, answerType, status);
}

void FileInfoActor::ReportFileWritten(const Request& event, Files::LeaseWaits::Opened* reopened) {
  if (classifier_ == nullptr) return;
  UNICODE_STRING nameStorage;
  const UNICODE_STRING* name = event.Name(&nameStorage);
  if (name == nullptr || name->Length == 0) return;
  std::string path;
  if (!NT_SUCCESS(PathOf(*name, &path))) return;
  auto read = NewRead(std::move(path), reopened);
  NTSTATUS status = ReadWithinBound([read] {
    OpenAndExamine(*read);
    if (NT_SUCCESS(read->status)) read->status = FileInfo::ReadHead(read->file.get(), kClassifiedBytes, &read->head);
  });
  if (status == STATUS_SUCCESS && Park(event, read->leased)) return;
  if (status != STATUS_SUCCESS || !NT_SUCCESS(read->status)) return;
  const FileInfo::FileAttributes& attributes = read->attributes;

  // The identifier: bytes 0-3 the device, 16-23 the inode. One the event brings must name the file the
  // path names now, on the same device (inode numbers repeat across file systems); one too short to
  // hold an inode names no file.
  std::array<std::uint8_t, kFileIdentifierBytes> identifier{};
  std::size_t identifierLength = identifier.size();
  const auto device = static_cast<std::uint32_t>(attributes.device);
  if (const auto& given = event.identifier) {
    if (given->size() < identifier.size()) return;
    std::memcpy(identifier.data(), given->data(), identifier.size());
    std::uint32_t givenDevice;
    std::uint64_t givenInode;
    std::memcpy(&givenDevice, identifier.data(), sizeof givenDevice);
    std::memcpy(&givenInode, identifier.data() + 16, sizeof givenInode);
    if (givenDevice != device || givenInode != attributes.inode) return;
  } else {
    std::memcpy(identifier.data(), &device, sizeof device);
    std::memcpy(identifier.data() + 16, &attributes.inode, sizeof attributes.inode);
  }

  const std::vector<std::uint8_t>& head = read->head;
  std::uint16_t machOKind = 0;
  const Utils::FileFormatType format =
      classifier_->DeepScanForFileType(head.data(), static_cast<std::uint32_t>(head.size()), 0, &machOKind);
  std::uint8_t wantsHash = 0;
  const _QV_EVENT_TYPE type =
      classifier_->ConvertFileTypeToFileWrittenEventId(format, &wantsHash, nullptr, nullptr, nullptr);
  if (type == 0) return;
  {
    HeldBus bus(AcquireBus());
    if (bus.get() == nullptr || bus.get()->IsEventNeeded(type) == STATUS_QV_EVENT_NOT_NEEDED) return;
  }
  if (wantsHash != 0) {
    status = ReadWithinBound([read] { HashAfterClassifiedHead(*read); });
    if (status != STATUS_SUCCESS || !NT_SUCCESS(read->status) || read->overLimit) return;
  }

  HeldBus bus(AcquireBus());
  if (bus.get() == nullptr) return;
  Events::EventBuilder report(GetConfigurationContext(), bus.get(), type);
  SetIfHeld(report, F::kContextProcessId, event.processId);
  SetIfHeld(report, F::kContextThreadId, event.threadId);
  SetIfHeld(report, F::kContextTimeStamp, event.timeStamp);
  SetIfHeld(report, F::kTreeId, event.treeId);
  report.Set(F::kTargetFileName, name);
  _SIZED_BUFFER hash{static_cast<std::uint32_t>(read->digest.sha256.size()), read->digest.sha256.data()};
  if (wantsHash != 0) {
    report.Set(F::kSha256, &hash);
    // The size the kernel reported with the write; the file's own when the event has none.
    report.Set(F::kSize, event.size ? &*event.size : &attributes.size);
  }
  if (type == kMachOFileWrittenType) report.Set(F::kMachOSubType, &machOKind);
  _SIZED_BUFFER identifierBuffer{static_cast<std::uint32_t>(identifierLength), identifier.data()};
  report.Set(F::kFileIdentifier, &identifierBuffer);
  (void)report.Throw();  // a report that cannot be built is dropped
}

}  // namespace Actors
