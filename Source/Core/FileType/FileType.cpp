#include "Source/Core/FileType/FileType.h"

#include <new>

#include "Source/Core/FileType/FileTypeScan.h"

namespace Utils {

NTSTATUS FileType::CreateInstance(void* configurationContext, std::uint32_t iid, void** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  auto* instance = new (std::nothrow) FileType(configurationContext);
  if (instance == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = instance->QueryInterface(iid, out);
  instance->Release();
  return status;
}

std::uint32_t FileType::AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

std::uint32_t FileType::Release() {
  const std::uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

NTSTATUS FileType::QueryInterface(std::uint32_t iid, void** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  if (iid != kComponentInterfaceId && iid != IFileType::kInterfaceId) {
    *out = nullptr;
    return STATUS_NOINTERFACE;
  }
  *out = static_cast<IFileType*>(this);
  AddRef();
  return STATUS_SUCCESS;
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
