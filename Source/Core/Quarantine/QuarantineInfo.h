#pragma once
// The in-memory record of one quarantined file and the file names derived from it. A record lives in
// one pool block with its strings and attributes; records form a circular doubly linked list that is
// handed around as its first record.

#include <cstddef>
#include <cstdint>

#include "NtCompat/ListEntry.h"
#include "NtCompat/SizedBuffer.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

inline constexpr std::uint32_t kQuarantineHashLength = 32;
// Original paths the metadata format can hold, in bytes of UTF-16.
inline constexpr std::uint32_t kQuarantineMaxPathBytes = 520;
// "<64 hex>_<8 hex>_quarantine.qvq"; the data file's name drops the last four characters.
inline constexpr std::size_t kQuarantineMetadataNameChars = 88;
inline constexpr std::size_t kQuarantineDataNameChars = 84;

struct _QUARANTINE_INFO {
  LIST_ENTRY Links;
  SIZED_BUFFER Hash;            // 32 bytes, in HashBytes
  UNICODE_STRING OriginalPath;  // UTF-16
  // Absolute path of the data file; the buffer goes on with ".qvq", so the metadata file's path is
  // the same buffer with the length increased by 8 bytes (MetadataPathOf).
  UNICODE_STRING DataFilePath;
  std::uint32_t State;
  std::uint64_t QuarantineTime;  // FILETIME
  std::uint64_t StateTime;       // FILETIME, set at every state change
  std::uint16_t Detail;
  NTSTATUS Status;
  std::uint32_t AttributeLength;
  std::uint8_t* Attributes;
  std::uint8_t HashBytes[kQuarantineHashLength];
};
using QUARANTINE_INFO = _QUARANTINE_INFO;

// The 88 UTF-16 characters of the metadata file name for (hash, path): the hash in lower-case hex,
// "_", the CRC-32 of the path's UTF-16 bytes as its four bytes least significant first in hex, and
// "_quarantine.qvq".
void BuildQuarantineMetadataFileName(const std::uint8_t* hash, const UNICODE_STRING* path,
                                     char16_t name[kQuarantineMetadataNameChars]);

// A new record for (path, hash, attributes) whose files lie in `folder` (absolute, ending with "/"):
// null without memory or for a path longer than the format holds. State, times, detail and status 0.
QUARANTINE_INFO* BuildQuarantineInfo(const UNICODE_STRING* folder, const UNICODE_STRING* path,
                                     const std::uint8_t* hash, std::uint32_t attributeLength,
                                     const std::uint8_t* attributes);
// A new record whose data file path is `dataPath` (the metadata path without ".qvq"), for records
// read back from the folder.
QUARANTINE_INFO* BuildQuarantineInfoWithDataPath(const char16_t* dataPath, std::size_t dataPathChars,
                                                 const char16_t* path, std::size_t pathChars, const std::uint8_t* hash,
                                                 std::uint32_t attributeLength, const std::uint8_t* attributes);

// The metadata file's path of a record (shares the record's buffer).
UNICODE_STRING MetadataPathOf(const QUARANTINE_INFO* info);

// Frees every record of the circle that starts at `list`; null does nothing.
void FreeQuarantineInfoList(QUARANTINE_INFO* list);
// Appends `record` (a single record) at the tail of the circle `*list`, which may be null.
void AppendQuarantineInfo(QUARANTINE_INFO** list, QUARANTINE_INFO* record);
// The next record of the circle, or null after the last one.
QUARANTINE_INFO* NextQuarantineInfo(const QUARANTINE_INFO* list, const QUARANTINE_INFO* record);
std::size_t CountQuarantineInfo(const QUARANTINE_INFO* list);
