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

// The one flag the upload itself reads; every other bit is passed on unchanged.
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
  // The file that the asking command checked at `filename`; none when the asker checked nothing.
  std::optional<CheckedFile> checkedFile;

  // None (logged) when the event lacks LfoUploadFlags, TargetFileName or AttemptNumber.
  static std::optional<LFOUploadRequest> init(const QVEventLfoUploadDataMacV1& event, LFOUploadClientContext context);

  bool fileIsQuarantined() const { return (flags.rawValue & kFileIsQuarantined) != 0; }
  // The request as the log lines print it.
  std::string description() const;
};

}  // namespace LFO
