#pragma once
// The two files of a quarantined file, all integers little-endian:
// - data file: "QVQD", the original size (signed 64-bit), then the original bytes each XOR 0x7E;
// - metadata file "QVQF": version 3 as written (84-byte header, the original path in UTF-16, the
//   attributes), versions 1 (72-byte header) and 2 (80-byte header) read as well.

#include <cstddef>
#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Quarantine/QuarantineInfo.h"

inline constexpr std::uint8_t kQuarantineDataMagic[4] = {'Q', 'V', 'Q', 'D'};
inline constexpr std::uint8_t kQuarantineMetadataMagic[4] = {'Q', 'V', 'Q', 'F'};
inline constexpr std::uint8_t kQuarantineXorKey = 0x7E;
inline constexpr std::size_t kQuarantineChunkSize = 0x20000;
inline constexpr std::size_t kQuarantineDataHeaderSize = 12;
inline constexpr std::uint32_t kQuarantineMetadataVersion = 3;
inline constexpr std::uint32_t kQuarantineMetadataHeaderSize = 84;
// Attributes longer than this are refused when read: the record holds the 12-byte owner, group and
// mode, and a length taken from the file must not size an allocation.
inline constexpr std::uint32_t kQuarantineMaxAttributeLength = 256;
// Largest metadata file the reader looks at.
inline constexpr std::size_t kQuarantineMaxMetadataSize =
    kQuarantineMetadataHeaderSize + kQuarantineMaxPathBytes + kQuarantineMaxAttributeLength;

// A metadata file's content as parsed; the path and the attributes point into the parsed bytes.
struct QUARANTINE_METADATA {
  std::uint32_t Version;
  std::uint32_t State;
  std::uint8_t Hash[kQuarantineHashLength];
  std::uint64_t QuarantineTime;
  std::uint64_t StateTime;
  std::uint16_t Detail;  // 0 for version 1
  NTSTATUS Status;       // 0 for version 1
  const std::uint8_t* Path;
  std::uint32_t PathLength;  // bytes, even, 1 to 520
  const std::uint8_t* Attributes;
  std::uint32_t AttributeLength;  // 0 for versions 1 and 2
};

// Parses `size` bytes of a metadata file. STATUS_QV_END_OF_FILE (0xC0000102) for a short file, another
// magic or version, a bad path length or attributes longer than the cap; STATUS_INVALID_PARAMETER_1
// (0xC00000EF) for a data file. Bytes after the attributes are ignored.
NTSTATUS ParseQuarantineMetadata(const std::uint8_t* data, std::size_t size, QUARANTINE_METADATA* out);

// Writes the version-3 bytes of `info` into `buffer` (kQuarantineMaxMetadataSize bytes at least) and
// gives their count; STATUS_INVALID_PARAMETER when the path or the attributes exceed the format.
NTSTATUS SerializeQuarantineMetadata(const QUARANTINE_INFO* info, std::uint8_t* buffer, std::size_t capacity,
                                     std::size_t* size);

// XORs `size` bytes in place with the key (the encoding is its own inverse).
void QuarantineXor(std::uint8_t* data, std::size_t size);

// Copies the open `source` (its size read first, its bytes from the current position) into `target`
// as a data file, streaming through a few fixed buffers (QuarantineCopy: each byte read once, XORed,
// written). Detail codes 0x100C-0x1013 and 0x7001/0x7002 on failure, 0x1000 on success (also for an
// empty file).
NTSTATUS EncodeQuarantineFile(int source, int target, std::uint16_t* detail);
// The same for `size` bytes, the size the caller read and checked (a file grown since has only those
// copied, one cut short fails with 0x7002), also giving the SHA-256 of the bytes copied (32 bytes, when
// `sha256` is not null), taken as they were read.
NTSTATUS EncodeQuarantineFile(int source, std::uint64_t size, int target, std::uint16_t* detail, std::uint8_t* sha256);
// Restores the data file `source` into `target`: 0x2003-0x200B, 0x7001/0x7002 on failure, 0x7000 on
// success. Bytes after the stated size are ignored.
NTSTATUS DecodeQuarantineFile(int source, int target, std::uint16_t* detail);
// Reads the data file's magic and size, leaving the descriptor after the 12-byte header.
NTSTATUS DecodeQuarantineFileMetadata(int source, std::uint64_t* size, std::uint16_t* detail);
// Reads exactly `length` bytes and decodes them in place; detail 0x7000 on success.
NTSTATUS DecodeQuarantineFileDataToMem(int source, std::uint8_t* buffer, std::size_t length, std::uint16_t* detail);
// Parses a 12-byte data-file header held in memory (the fuzz target's entry).
NTSTATUS ParseQuarantineDataHeader(const std::uint8_t* data, std::size_t size, std::uint64_t* originalSize,
                                   std::uint16_t* detail);
