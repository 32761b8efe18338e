#pragma once
// What one large-file upload carries from the event that asks for it to the event that reports its end:
// the sensor's identity towards the cloud, and the request built from a LfoUploadDataMacV1 event. Plain
// values: every attempt works on its own copy.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NtCompat/Guid.h"
#include "Source/Actors/LFO/Protocol/LFOPutMessages.h"
#include "Source/Actors/LFO/Upload/LFOUploadCheckedFiles.h"
#include "Source/Core/Configuration/QVCommsConfiguration.h"

class QVEventLfoUploadDataMacV1;

namespace LFO {

struct LFOUploadClientContext {
  static constexpr std::uint32_t kPlatformID = 4;

  std::shared_ptr<const QVCommsConfiguration> config;  // names and pins the terminal server
  UuidBytes customerID{};
  UuidBytes agentID{};
  std::uint32_t platformID = kPlatformID;
};

// The flags the upload itself reads (this one and kCheckedByGet); every other bit is passed on unchanged.
inline constexpr std::uint32_t kFileIsQuarantined = 0x2;

struct LFOUploadRequest {
  LFOUploadClientContext context;
  std::optional<UuidBytes> cloudRequestID;
  LFOUploadFlags flags;
  std::string filename;  // for a quarantined file, its original path
  std::uint16_t attemptNumber = 0;
  std::optional<std::uint64_t> uploadID;
  std::optional<Bytes> symmetricKey;          // carried along, never read
  std::optional<Bytes> initializationVector;  // carried along, never read
  std::optional<SHA256Hash> sha256Hash;       // finds a quarantined file
  std::uint32_t streamID = 0;
  // The file that the asking command checked at `filename`, taken once when the request is built and
  // kept by every further attempt; none when the asker checked nothing or its check is no longer known.
  std::optional<CheckedFile> checkedFile;

  // None (logged) when the event lacks LfoUploadFlags, TargetFileName or AttemptNumber.
  static std::optional<LFOUploadRequest> init(const QVEventLfoUploadDataMacV1& event, LFOUploadClientContext context);

  bool fileIsQuarantined() const { return (flags.rawValue & kFileIsQuarantined) != 0; }
  // Asked for by get: the file may be sent only as the one get checked (`checkedFile`).
  bool mustBeChecked() const { return (flags.rawValue & kCheckedByGet) != 0; }
  // The request as the log lines print it.
  std::string description() const;
};

}  // namespace LFO
