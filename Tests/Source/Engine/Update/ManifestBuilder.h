#pragma once
// Builds manifest images for tests: records with their blobs laid out after the record table.

#include "Source/Engine/Update/ManifestFormat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Actors::Update::Testing {

struct RecordSpec {
  std::uint32_t flags = kRecordFlagDownload;
  std::uint32_t completionEventId = 0x100004DF;
  std::string server = "files.example";
  std::uint16_t port = 443;
  std::string path = "/pkg/1";
  std::string target = "QvD123.pkg.enc";
  std::string encrypted = std::string(32, 'e');
  std::string plaintext = std::string(32, 'p');
  std::string key = std::string(32, 'k');
  std::string iv = std::string(16, 'i');
  std::string further;  // empty: length 0, offset 0
};

inline void PutU16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void PutU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t GetU32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A manifest of `version` (1 or 2) holding `records`, with `padding` zero bytes appended.
inline std::vector<std::uint8_t> BuildManifest(int version, const std::vector<RecordSpec>& records,
                                               std::size_t padding = 0) {
  const std::size_t header = version == 1 ? kHeaderV1Size : kHeaderV2Size;
  std::vector<std::uint8_t> b(header + kRecordSize * records.size(), 0);
  PutU16(b, 0, 0);
  if (version == 1) {
    PutU32(b, 2, 1);
  } else {
    PutU16(b, 2, 2);
    PutU32(b, 14, static_cast<std::uint32_t>(header));
  }
  PutU32(b, 6, kManifestMagic);
  PutU16(b, 10, static_cast<std::uint16_t>(records.size()));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RecordSpec& r = records[i];
    const std::size_t at = header + kRecordSize * i;
    PutU32(b, at + kFlags, r.flags);
    PutU32(b, at + kCompletionEventId, r.completionEventId);
    PutU16(b, at + kPort, r.port);
    auto blob = [&](RecordField field, const std::string& bytes) {
      PutU16(b, at + field, static_cast<std::uint16_t>(bytes.size()));
      if (bytes.empty() && field == kFurtherBlob) return;
      PutU32(b, at + field + 2, static_cast<std::uint32_t>(b.size()));
      b.insert(b.end(), bytes.begin(), bytes.end());
    };
    blob(kServer, r.server);
    blob(kPath, r.path);
    blob(kTargetName, r.target);
    blob(kEncryptedSha256, r.encrypted);
    blob(kPlaintextSha256, r.plaintext);
    blob(kSymmetricKey, r.key);
    blob(kInitializationVector, r.iv);
    blob(kFurtherBlob, r.further);
  }
  b.resize(b.size() + padding, 0);
  return b;
}

}  // namespace Actors::Update::Testing
