#pragma once
// Answers requests for the code-signing state of one file: hashes the file with SHA-256 (streamed in
// 64 KiB chunks), validates its signature against the requirement "anchor apple" and throws one answer
// (plain or with context), or the error answer when the file cannot be hashed or examined. Hosted on the
// bus by SwiftComponent::EventReceiver (class 0x040003F7); stateless, each request handled on the bus
// thread that delivers it.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "NtCompat/Guid.h"
#include "Source/Events/ObjectLayer/QVFComponent.h"
#include "Source/utils/NSError.h"

namespace Platform::CodeSigning {
class StaticCode;
}  // namespace Platform::CodeSigning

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
  static constexpr std::size_t kChunkSize = 0x10000;
  // The platform's URL error for a text that is no URL.
  static constexpr std::int64_t kURLErrorBadURL = -1000;
  static constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

  SignInfoActor(Key, void* context) : QVFComponent(context) {}
  static std::shared_ptr<SignInfoActor> initWithContext(void* context);

  void processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                    std::uint32_t parameter) override;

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
  struct Request;
  static void handle(const Request& request, const std::shared_ptr<QVFEventBus>& bus);
  // The hash and the flags of one open file, so both describe the same bytes even when the path is
  // replaced between them.
  static std::expected<SHA256Hash, Error> getSha256Hash(const Platform::CodeSigning::StaticCode& code);
  static std::expected<std::uint32_t, NSError> getSignInfoFlags(const Platform::CodeSigning::StaticCode& code);
  template <class Arguments>
  static Arguments AnswerArguments(const Request& request, const SHA256Hash& hash, std::uint32_t flags);
};
