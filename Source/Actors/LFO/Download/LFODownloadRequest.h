#pragma once
// One download as the request event asked for it: where to get the file, the name it gets in the
// install directory, the two SHA-256 values it must match, the completion event to answer with and the
// cloud request id to answer for. A value: every attempt works on its own copy (the universal fields
// are shared, as the answer carries them unchanged).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Source/Actors/LFO/Download/LFOClientContext.h"
#include "Source/Events/Values/QVUniversalFields.h"

class QVEventLFODownloadMac;

namespace LFO {

struct LFODownloadRequest {
  std::uint64_t attemptNumber = 1;
  LFOClientContext context;
  std::string downloadServer;
  std::uint16_t downloadPort = 0;
  std::string downloadPath;
  std::string targetFileName;
  std::uint32_t completionEventId = 0;
  std::vector<std::uint8_t> encryptedSHA256;
  std::vector<std::uint8_t> plaintextSHA256;
  std::optional<std::uint32_t> downloadId;  // the V1 event's id_, none for older versions
  std::shared_ptr<QVUniversalFields> universalFields;

  // From a download event of any version (attempt 1); a missing field reads as empty or 0. The
  // symmetric key and initialisation vector are not taken: the bytes are never decrypted.
  static LFODownloadRequest init(const QVEventLFODownloadMac& event, LFOClientContext context);

  // True when the target in the install directory is a regular file (a link is not followed) whose
  // SHA-256 is the plaintext digest. Reads the file.
  bool targetFileExists() const;

  std::string description() const;
};

}  // namespace LFO
