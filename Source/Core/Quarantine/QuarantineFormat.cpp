#include "Source/Core/Quarantine/QuarantineFormat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineCopy.h"

namespace {

using namespace QuarantineDetail;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t Le64(const std::uint8_t* p) { return Le32(p) | static_cast<std::uint64_t>(Le32(p + 4)) << 32; }
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  Put32(p, static_cast<std::uint32_t>(v));
  Put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

void QuarantineXor(std::uint8_t* data, std::size_t size) {
  // Eight bytes at a time; the compiler vectorises the loop further.
  constexpr std::uint64_t kWide = 0x7E7E7E7E7E7E7E7EULL;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= kWide;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < size; ++i) data[i] ^= kQuarantineXorKey;
}

NTSTATUS ParseQuarantineMetadata(const std::uint8_t* data, std::size_t size, QUARANTINE_METADATA* out) {
  if (data == nullptr || out == nullptr || size < 12) return STATUS_QV_END_OF_FILE;
  if (std::memcmp(data, kQuarantineDataMagic, 4) == 0) return STATUS_INVALID_PARAMETER_1;
  if (std::memcmp(data, kQuarantineMetadataMagic, 4) != 0) return STATUS_QV_END_OF_FILE;
  const std::uint32_t version = Le32(data + 4);
  std::size_t header = 0;
  switch (version) {
    case 1:
      header = 72;
      break;
    case 2:
      header = 80;
      break;
    case 3:
      header = kQuarantineMetadataHeaderSize;
      break;
    default:
      return STATUS_QV_END_OF_FILE;
  }
  if (size < header) return STATUS_QV_END_OF_FILE;
  *out = QUARANTINE_METADATA{};
  out->Version = version;
  out->State = Le32(data + 12);
  std::memcpy(out->Hash, data + 16, kQuarantineHashLength);
  out->PathLength = Le32(data + 52);
  out->QuarantineTime = Le64(data + 56);
  out->StateTime = Le64(data + 64);
  if (version >= 2) {
    out->Detail = Le16(data + 72);
    out->Status = static_cast<NTSTATUS>(Le32(data + 76));
  }
  const std::uint32_t attributeLength = version == 3 ? Le32(data + 80) : 0;
  if (out->PathLength == 0 || out->PathLength > kQuarantineMaxPathBytes || (out->PathLength & 1) != 0) {
    return STATUS_QV_END_OF_FILE;
  }
  if (attributeLength > kQuarantineMaxAttributeLength) return STATUS_QV_END_OF_FILE;
  // The reader ignores the stated total size and path offset: the path follows its version's header.
  if (size - header < out->PathLength || size - header - out->PathLength < attributeLength) {
    return STATUS_QV_END_OF_FILE;
  }
  out->Path = data + header;
  out->AttributeLength = attributeLength;
  out->Attributes = attributeLength == 0 ? nullptr : data + header + out->PathLength;
  return STATUS_SUCCESS;
}

NTSTATUS SerializeQuarantineMetadata(const QUARANTINE_INFO* info, std::uint8_t* buffer, std::size_t capacity,
                                     std::size_t* size) {
  const std::uint32_t pathLength = info->OriginalPath.Length;
  if (pathLength > kQuarantineMaxPathBytes || info->AttributeLength > kQuarantineMaxAttributeLength) {
    return STATUS_INVALID_PARAMETER;
  }
  const std::size_t total = kQuarantineMetadataHeaderSize + pathLength + info->AttributeLength;
  if (capacity < total) return STATUS_BUFFER_TOO_SMALL;
  std::memset(buffer, 0, kQuarantineMetadataHeaderSize);
  std::memcpy(buffer, kQuarantineMetadataMagic, 4);
  Put32(buffer + 4, kQuarantineMetadataVersion);
  Put32(buffer + 8, static_cast<std::uint32_t>(total));
  Put32(buffer + 12, info->State);
  std::memcpy(buffer + 16, info->HashBytes, kQuarantineHashLength);
  Put32(buffer + 48, kQuarantineMetadataHeaderSize);
  Put32(buffer + 52, pathLength);
  Put64(buffer + 56, info->QuarantineTime);
  Put64(buffer + 64, info->StateTime);
  Put16(buffer + 72, info->Detail);
  Put32(buffer + 76, static_cast<std::uint32_t>(info->Status));
  Put32(buffer + 80, info->AttributeLength);
  // UTF-16 little-endian, as the platform holds it.
  for (std::uint32_t i = 0; i < pathLength / 2; ++i) {
    Put16(buffer + kQuarantineMetadataHeaderSize + 2 * i, static_cast<std::uint16_t>(info->OriginalPath.Buffer[i]));
  }
  if (info->AttributeLength != 0) {
    std::memcpy(buffer + kQuarantineMetadataHeaderSize + pathLength, info->Attributes, info->AttributeLength);
  }
  *size = total;
  return STATUS_SUCCESS;
}

NTSTATUS EncodeQuarantineFile(int source, std::uint64_t size, int target, std::uint16_t* detail, std::uint8_t* sha256) {
  QuarantineCopier copier;
  Crypto::PlainHash digest;
  if (!copier.Ready() || (sha256 != nullptr && !NT_SUCCESS(digest.Initialize(QvHashAlgorithmSha256)))) {
    *detail = kNoEncodeBuffer;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::uint8_t header[kQuarantineDataHeaderSize];
  std::memcpy(header, kQuarantineDataMagic, 4);
  Put64(header + 4, size);
  if (QuarantineWriteFully(target, header, 4) != 4) {
    *detail = kMagicNotWritten;
    return STATUS_UNSUCCESSFUL;
  }
  if (QuarantineWriteFully(target, header + 4, 8) != 8) {
    *detail = kSizeNotWritten;
    return STATUS_UNSUCCESSFUL;
  }
  if (NTSTATUS status = copier.Copy(source, target, size, kChunkNotWritten, kChunkWrittenShort, detail,
                                    sha256 != nullptr ? &digest : nullptr);
      !NT_SUCCESS(status)) {
    return status;
  }
  if (sha256 != nullptr) {
    if (NTSTATUS status = digest.FinalizeInto(sha256); !NT_SUCCESS(status)) {
      *detail = kNoEncodeBuffer;
      return status;
    }
  }
  *detail = kSuccess;
  return STATUS_SUCCESS;
}

NTSTATUS EncodeQuarantineFile(int source, int target, std::uint16_t* detail) {
  struct stat st {};
  if (fstat(source, &st) != 0 || st.st_size < 0) {
    *detail = kSizeNotRead;
    return STATUS_UNSUCCESSFUL;
  }
  return EncodeQuarantineFile(source, static_cast<std::uint64_t>(st.st_size), target, detail, nullptr);
}

NTSTATUS ParseQuarantineDataHeader(const std::uint8_t* data, std::size_t size, std::uint64_t* originalSize,
                                   std::uint16_t* detail) {
  if (size < 4 || std::memcmp(data, kQuarantineDataMagic, 4) != 0) {
    *detail = kMagicWrong;
    return STATUS_QV_END_OF_FILE;
  }
  if (size < kQuarantineDataHeaderSize) {
    *detail = kSizeShort;
    return STATUS_QV_END_OF_FILE;
  }
  const std::uint64_t value = Le64(data + 4);
  if (static_cast<std::int64_t>(value) < 0) {
    *detail = kSizeShort;
    return STATUS_QV_END_OF_FILE;
  }
  *originalSize = value;
  return STATUS_SUCCESS;
}

NTSTATUS DecodeQuarantineFileMetadata(int source, std::uint64_t* size, std::uint16_t* detail) {
  std::uint8_t header[kQuarantineDataHeaderSize];
  const ssize_t magic = QuarantineReadFully(source, header, 4);
  if (magic < 0) {
    *detail = kMagicNotRead;
    return STATUS_UNSUCCESSFUL;
  }
  if (magic != 4) return ParseQuarantineDataHeader(header, static_cast<std::size_t>(magic), size, detail);
  const ssize_t length = QuarantineReadFully(source, header + 4, 8);
  if (length < 0) {
    *detail = kSizeReadFailed;
    return STATUS_UNSUCCESSFUL;
  }
  return ParseQuarantineDataHeader(header, 4 + static_cast<std::size_t>(length), size, detail);
}

NTSTATUS DecodeQuarantineFileDataToMem(int source, std::uint8_t* buffer, std::size_t length, std::uint16_t* detail) {
  NTSTATUS status = QuarantineReadChunk(source, buffer, length, detail);
  if (NT_SUCCESS(status)) *detail = kChunkDecoded;
  return status;
}

NTSTATUS DecodeQuarantineFile(int source, int target, std::uint16_t* detail) {
  QuarantineCopier copier;
  if (!copier.Ready()) {
    *detail = kNoDecodeBuffer;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::uint64_t remaining = 0;
  if (NTSTATUS status = DecodeQuarantineFileMetadata(source, &remaining, detail); !NT_SUCCESS(status)) return status;
  if (NTSTATUS status = copier.Copy(source, target, remaining, kRestoreNotWritten, kRestoreWrittenShort, detail);
      !NT_SUCCESS(status)) {
    return status;
  }
  *detail = kChunkDecoded;
  return STATUS_SUCCESS;
}
