#pragma once
// States, detail codes and statuses of the quarantine store.

#include <cstdint>

#include "NtCompat/Status.h"

enum QUARANTINE_STATE : std::uint32_t {
  QuarantineStateUnderWay = 0,
  QuarantineStateQuarantined = 1,
  QuarantineStateReleased = 2,
  QuarantineStateDeleted = 3,
  QuarantineStateFailed = 4,
  QuarantineStateUnwhitelisted = 5,
  QuarantineStatePurged = 6,
};

namespace QuarantineDetail {
inline constexpr std::uint16_t kSuccess = 0x1000;
inline constexpr std::uint16_t kNoMemory = 0x1001;
inline constexpr std::uint16_t kFolderNotCreated = 0x1002;
inline constexpr std::uint16_t kFirstWriteFailed = 0x1003;
inline constexpr std::uint16_t kOriginalNotOpened = 0x1004;
inline constexpr std::uint16_t kVolumeNotFixed = 0x1007;
inline constexpr std::uint16_t kVolumeUnknown = 0x1008;
inline constexpr std::uint16_t kVolumeNotWritable = 0x1009;
inline constexpr std::uint16_t kFileSystemRefused = 0x100A;
inline constexpr std::uint16_t kDataFileNotCreated = 0x100B;
inline constexpr std::uint16_t kNoEncodeBuffer = 0x100C;
inline constexpr std::uint16_t kSizeNotRead = 0x100D;
inline constexpr std::uint16_t kMagicNotWritten = 0x100E;
// The bytes copied do not have the SHA-256 the quarantine was asked for (STATUS_QV_HASH_MISMATCH).
inline constexpr std::uint16_t kCopyHashMismatch = 0x1010;
inline constexpr std::uint16_t kSizeNotWritten = 0x100F;
inline constexpr std::uint16_t kChunkNotWritten = 0x1012;
inline constexpr std::uint16_t kChunkWrittenShort = 0x1013;
inline constexpr std::uint16_t kOriginalAlreadyGone = 0x1014;
inline constexpr std::uint16_t kNoMemoryToQueueDeletion = 0x1016;
inline constexpr std::uint16_t kDeletionQueued = 0x1017;
inline constexpr std::uint16_t kFinalWriteFailed = 0x1018;
inline constexpr std::uint16_t kReleaseStarted = 0x2000;
inline constexpr std::uint16_t kDataFileNotOpened = 0x2001;
inline constexpr std::uint16_t kOriginalNotCreated = 0x2002;
inline constexpr std::uint16_t kNoDecodeBuffer = 0x2003;
inline constexpr std::uint16_t kMagicNotRead = 0x2004;
inline constexpr std::uint16_t kMagicWrong = 0x2005;
inline constexpr std::uint16_t kSizeReadFailed = 0x2006;
inline constexpr std::uint16_t kSizeShort = 0x2007;
inline constexpr std::uint16_t kRestoreNotWritten = 0x200A;
inline constexpr std::uint16_t kRestoreWrittenShort = 0x200B;
inline constexpr std::uint16_t kDeleted = 0x3000;
inline constexpr std::uint16_t kDeleteFailed = 0x3001;
inline constexpr std::uint16_t kPurged = 0x5000;
inline constexpr std::uint16_t kUnwhitelisted = 0x6000;
inline constexpr std::uint16_t kChunkDecoded = 0x7000;
inline constexpr std::uint16_t kChunkNotRead = 0x7001;
inline constexpr std::uint16_t kChunkReadShort = 0x7002;
}  // namespace QuarantineDetail

inline constexpr NTSTATUS STATUS_QV_UNRECOGNIZED_MEDIA = QvStatus(0xC0000014);
inline constexpr NTSTATUS STATUS_QV_OBJECT_PATH_NOT_FOUND = STATUS_OBJECT_PATH_NOT_FOUND;
inline constexpr NTSTATUS STATUS_QV_MEDIA_WRITE_PROTECTED = QvStatus(0xC00000A2);
inline constexpr NTSTATUS STATUS_QV_END_OF_FILE = QvStatus(0xC0000102);  // short or corrupt quarantine file
inline constexpr NTSTATUS STATUS_QV_FILE_NOT_AVAILABLE = QvStatus(0xC0000467);
// The original changed while it was copied (someone writes it): it is not quarantined.
inline constexpr NTSTATUS STATUS_QV_SHARING_VIOLATION = QvStatus(0xC0000043);
// The file is larger than any copy the store makes (QuarantineRoom.h): nothing of it is copied.
inline constexpr NTSTATUS STATUS_QV_FILE_TOO_LARGE = QvStatus(0xC0000904);
// The file's copy does not fit in the space left (QuarantineRoom.h): nothing of it is copied.
inline constexpr NTSTATUS STATUS_QV_DISK_FULL = QvStatus(0xC000007F);
// A release finds a file at the original path: it is never replaced.
inline constexpr NTSTATUS STATUS_QV_OBJECT_NAME_COLLISION = QvStatus(0xC0000035);
// Reported when a deferred deletion of a quarantined original is given up.
inline constexpr NTSTATUS STATUS_QV_QUARANTINE_DELETION_FAILED = QvStatus(0xE0120020);
// A volume event without its mount point.
inline constexpr NTSTATUS STATUS_QV_VOLUME_NAME_MISSING = QvStatus(0xE0080017);
