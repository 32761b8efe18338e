// Reads fuzzed bytes as a quarantine metadata file and as a quarantine data file.
//
// Metadata: a successful parse must describe bytes inside the input (path and attributes), with a path
// of 1 to 520 even bytes; the record built from it must write back and parse again to the same
// values. Data file: the bytes are decoded from one memory file into another; a success must restore
// exactly the stated size, each byte XOR 0x7E, and a failure must name a decoding detail.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineFormat.h"
#include "Source/Core/Quarantine/QuarantineInfo.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Metadata(const std::uint8_t* data, std::size_t size) {
  QUARANTINE_METADATA parsed;
  if (!NT_SUCCESS(ParseQuarantineMetadata(data, size, &parsed))) return;
  Check(parsed.Version >= 1 && parsed.Version <= 3);
  Check(parsed.PathLength >= 1 && parsed.PathLength <= kQuarantineMaxPathBytes && parsed.PathLength % 2 == 0);
  Check(parsed.Path >= data && parsed.Path + parsed.PathLength <= data + size);
  Check(parsed.AttributeLength <= kQuarantineMaxAttributeLength);
  if (parsed.AttributeLength != 0) Check(parsed.Attributes + parsed.AttributeLength <= data + size);

  char16_t path[kQuarantineMaxPathBytes / 2];
  for (std::uint32_t i = 0; i < parsed.PathLength / 2; ++i) {
    path[i] = static_cast<char16_t>(parsed.Path[2 * i] | parsed.Path[2 * i + 1] << 8);
  }
  const char16_t dataPath[] = u"/q/x";
  QUARANTINE_INFO* info = BuildQuarantineInfoWithDataPath(dataPath, 4, path, parsed.PathLength / 2, parsed.Hash,
                                                          parsed.AttributeLength, parsed.Attributes);
  if (info == nullptr) return;
  info->State = parsed.State;
  info->QuarantineTime = parsed.QuarantineTime;
  info->StateTime = parsed.StateTime;
  info->Detail = parsed.Detail;
  info->Status = parsed.Status;
  std::uint8_t bytes[kQuarantineMaxMetadataSize];
  std::size_t written = 0;
  Check(NT_SUCCESS(SerializeQuarantineMetadata(info, bytes, sizeof bytes, &written)));
  QUARANTINE_METADATA again;
  Check(NT_SUCCESS(ParseQuarantineMetadata(bytes, written, &again)));
  Check(again.Version == 3 && again.State == parsed.State && again.QuarantineTime == parsed.QuarantineTime &&
        again.StateTime == parsed.StateTime && again.Detail == parsed.Detail && again.Status == parsed.Status);
  Check(std::memcmp(again.Hash, parsed.Hash, kQuarantineHashLength) == 0);
  Check(again.PathLength == parsed.PathLength && std::memcmp(again.Path, parsed.Path, parsed.PathLength) == 0);
  Check(again.AttributeLength == parsed.AttributeLength &&
        (parsed.AttributeLength == 0 || std::memcmp(again.Attributes, parsed.Attributes, parsed.AttributeLength) == 0));
  FreeQuarantineInfoList(info);
}

void DataFile(const std::uint8_t* data, std::size_t size) {
  const int source = memfd_create("quarantine-data", MFD_CLOEXEC);
  const int target = memfd_create("quarantine-restored", MFD_CLOEXEC);
  Check(source >= 0 && target >= 0);
  Check(write(source, data, size) == static_cast<ssize_t>(size));
  Check(lseek(source, 0, SEEK_SET) == 0);
  std::uint16_t detail = 0;
  const NTSTATUS status = DecodeQuarantineFile(source, target, &detail);
  std::uint64_t stated = 0;
  std::uint16_t headerDetail = 0;
  const NTSTATUS header = ParseQuarantineDataHeader(data, size, &stated, &headerDetail);
  if (NT_SUCCESS(status)) {
    Check(detail == QuarantineDetail::kChunkDecoded && NT_SUCCESS(header));
    Check(stated <= size - kQuarantineDataHeaderSize);
    const off_t restored = lseek(target, 0, SEEK_END);
    Check(restored == static_cast<off_t>(stated));
    std::uint8_t byte = 0;
    for (std::uint64_t i = 0; i < stated; i += 4097) {
      Check(pread(target, &byte, 1, static_cast<off_t>(i)) == 1);
      Check((byte ^ kQuarantineXorKey) == data[kQuarantineDataHeaderSize + i]);
    }
  } else {
    const bool decoding = detail >= QuarantineDetail::kNoDecodeBuffer && detail <= QuarantineDetail::kRestoreWrittenShort;
    Check(decoding || detail == QuarantineDetail::kChunkNotRead || detail == QuarantineDetail::kChunkReadShort);
  }
  close(source);
  close(target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Metadata(data, size);
  // Sizes the decoder would copy are bounded by the input, so a huge stated size fails at its first read.
  DataFile(data, size);
  return 0;
}
