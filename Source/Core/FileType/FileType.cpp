#include "Source/Core/FileType/FileType.h"

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/FileType/FileTypeScan.h"

namespace Utils {

NTSTATUS FileType::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<FileType, kActivationOrdinary>::CreateInstance(context, out);
}

std::uint32_t FileType::FastScanForFileTypes(const void* data, std::uint32_t length, std::uint32_t offset) {
  return FileTypeScan::FastScanForFileTypes(static_cast<const std::uint8_t*>(data), length, offset);
}

FileFormatType FileType::DeepScanForFileType(const void* data, std::uint32_t length, std::uint32_t mask,
                                             std::uint16_t* kind) {
  return FileTypeScan::DeepScanForFileType(static_cast<const std::uint8_t*>(data), length, mask, kind);
}

std::uint32_t FileType::ConvertFileTypeToFileWrittenEventId(FileFormatType format, std::uint8_t* hashFlag,
                                                            std::uint8_t* flag2, std::uint8_t* flag3,
                                                            std::uint8_t* flag4) {
  const auto index = static_cast<std::uint32_t>(format);
  const FileWrittenEventRow* row = index < kFileFormatCount ? &g_FileWrittenEventTable[index] : nullptr;
  auto put = [](std::uint8_t* out, std::uint8_t value) {
    if (out != nullptr) *out = value;
  };
  put(hashFlag, row ? row->hashFlag : 0);
  put(flag2, row ? row->flag2 : 0);
  put(flag3, row ? row->flag3 : 0);
  put(flag4, row ? row->flag4 : 0);
  return row ? row->eventId : 0;
}

}  // namespace Utils
