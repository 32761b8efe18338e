#include "Source/Actors/SignInfo/SignInfoActor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "CoreUtils/Log.h"
#include "Events/Typed/EventClasses.h"
#include "Platform/CodeSigning/CodeSigning.h"
#include "Source/Core/Identifiers/PlainHash.h"

namespace {

// The requirement every file is validated against.
constexpr const char* kRequirementText = "anchor apple";

// Reads `fd` from its start to its end in chunks, feeding each to the hash. False on a read error.
bool HashStream(int fd, Crypto::PlainHash& hash) {
  std::vector<std::uint8_t> chunk(SignInfoActor::kChunkSize);
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!NT_SUCCESS(hash.Update(chunk.data(), static_cast<std::size_t>(got)))) return false;
    offset += got;
  }
}

// The code at `path`, opened once for both the hash and the signature check.
std::expected<Platform::CodeSigning::StaticCode, Platform::CodeSigning::OSStatus> OpenCode(const std::string& path) {
  if (path.empty()) return std::unexpected(Platform::CodeSigning::errSecCSStaticCodeNotFound);
  return Platform::CodeSigning::StaticCode::AtPath(path);
}

}  // namespace

struct SignInfoActor::Request {
  std::optional<std::string> imageFileName;
  std::optional<std::uint64_t> targetProcessId;  // with-context requests only
  bool withContext = false;
  std::shared_ptr<QVUniversalFields> universalFields;
};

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

std::shared_ptr<SignInfoActor> SignInfoActor::initWithContext(void* context) {
  return std::make_shared<SignInfoActor>(Key{}, context);
}

void SignInfoActor::processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                                 std::uint32_t) {
  if (event == nullptr) return;
  Request request;
  request.universalFields = std::make_shared<QVUniversalFields>();
  request.universalFields->setCloudRequestId(event->cloudRequestId());
  const QVEventClass& eventClass = event->eventClass();
  if (eventClass.isSubclassOf(QVEventSignInfoRequestMac::kClass)) {
    request.imageFileName = static_cast<const QVEventSignInfoRequestMac&>(*event).imageFileName();
  } else if (eventClass.isSubclassOf(QVEventSignInfoRequestWithContextMacV1::kClass)) {
    const auto& withContext = static_cast<const QVEventSignInfoRequestWithContextMacV1&>(*event);
    request.withContext = true;
    request.imageFileName = withContext.imageFileName();
    if (auto pid = withContext.targetProcessId()) request.targetProcessId = pid->value();
  } else {
    Log::error([&] { return "Received unexpected event: " + std::string(eventClass.name); });
    return;
  }
  handle(request, bus);
}

void SignInfoActor::handle(const Request& request, const std::shared_ptr<QVFEventBus>& bus) {
  const std::string path = request.imageFileName.value_or("");
  // One open file is hashed and checked: a path replaced in between must not pair the hash of one file
  // with the signature of another.
  const auto code = OpenCode(path);
  if (!code) Log::error([&] { return "Unable to open file " + path + " for hashing"; });
  std::expected<SHA256Hash, Error> hash = std::unexpected(Error{Error::Case::unableToOpenFile, path});
  if (code) hash = getSha256Hash(*code);
  auto flags = hash ? getSignInfoFlags(*code) : std::expected<std::uint32_t, NSError>(0u);
  if (!hash || !flags) {
    sendSignInfoError(bus, request.imageFileName, request.universalFields->cloudRequestId(),
                      request.withContext ? request.targetProcessId : std::nullopt);
    return;
  }
  std::shared_ptr<QVEvent> answer;
  if (request.withContext) {
    auto arguments = AnswerArguments<QVEventSignInfoWithContextMacV5::Arguments>(request, *hash, *flags);
    arguments.targetProcessId =
        request.targetProcessId ? QVUInt64Number::numberWithValue(*request.targetProcessId) : nullptr;
    answer = QVEventSignInfoWithContextMacV5::initWithImageFileName(arguments);
  } else {
    answer = QVEventSignInfoMacV5::initWithImageFileName(
        AnswerArguments<QVEventSignInfoMacV5::Arguments>(request, *hash, *flags));
  }
  if (answer == nullptr) {
    // An answer that cannot be built (a file name without a counted form, say) still gets one.
    Log::error([&] { return "Failed to build the code-signing answer for " + path; });
    sendSignInfoError(bus, request.imageFileName, request.universalFields->cloudRequestId(),
                      request.withContext ? request.targetProcessId : std::nullopt);
    return;
  }
  bus->throwEvent(answer);
}

std::expected<SignInfoActor::SHA256Hash, SignInfoActor::Error> SignInfoActor::getSha256Hash(const std::string& path) {
  // A file that cannot be opened is refused here rather than hashed as empty input: its hash would be
  // reported as the file's. The code is opened without waiting on a FIFO and refuses devices.
  const auto code = OpenCode(path);
  if (!code) {
    Log::error([&] { return "Unable to open file " + path + " for hashing"; });
    return std::unexpected(Error{Error::Case::unableToOpenFile, path});
  }
  return getSha256Hash(*code);
}

std::expected<SignInfoActor::SHA256Hash, SignInfoActor::Error> SignInfoActor::getSha256Hash(
    const Platform::CodeSigning::StaticCode& code) {
  // Only regular files are read (a folder is code, but has no bytes to hash).
  const int fd = code.descriptor();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    Log::error([&] { return "Unable to open file " + code.path() + " for hashing"; });
    return std::unexpected(Error{Error::Case::unableToOpenFile, code.path()});
  }
  Crypto::PlainHash hash;
  SHA256Hash digest{};
  const bool hashed = NT_SUCCESS(hash.Initialize(QvHashAlgorithmSha256)) && HashStream(fd, hash) &&
                      NT_SUCCESS(hash.FinalizeInto(digest.data()));
  const int readErrno = errno;
  if (!hashed) {
    Log::error([&] { return "Failed to hash file " + code.path() + ": " + NSError::posix(readErrno).description(); });
    return std::unexpected(Error{Error::Case::unableToComputeHash, {}});
  }
  return digest;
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
  auto code = Platform::CodeSigning::StaticCode::AtPath(path);
  if (!code) return std::unexpected(NSError::status(code.error()));
  return getSignInfoFlags(*code);
}

std::expected<std::uint32_t, NSError> SignInfoActor::getSignInfoFlags(const Platform::CodeSigning::StaticCode& code) {
  auto requirement = Platform::CodeSigning::Requirement::FromString(kRequirementText);
  if (!requirement) return std::unexpected(NSError::status(requirement.error()));
  const std::uint32_t flags = flagsForValidationStatus(code.CheckValidity(*requirement));
  Log::debug([&] { return "Returning " + std::to_string(flags) + " for " + code.path(); });
  return flags;
}

void SignInfoActor::sendSignInfoError(const std::shared_ptr<QVFEventBus>& bus,
                                      const std::optional<std::string>& imageFileName,
                                      const std::optional<UuidBytes>& cloudRequestId,
                                      std::optional<std::uint64_t> targetProcessId) {
  auto universalFields = std::make_shared<QVUniversalFields>();
  universalFields->setCloudRequestId(cloudRequestId);
  auto error = QVEventSignInfoErrorMacV3::initWithStatus({
      .status_ = QVUInt32Number::numberWithValue(kErrorStatus),
      .imageFileName = imageFileName,
      .targetProcessId = targetProcessId ? QVUInt64Number::numberWithValue(*targetProcessId) : nullptr,
      .elapsedSystemTime = QVInt64Number::numberWithValue(0),
      .kernelTime = QVInt64Number::numberWithValue(0),
      .universalFields = universalFields,
  });
  if (error == nullptr) {
    Log::error("Failed to build the code-signing error answer");
    return;
  }
  bus->throwEvent(error);
}
