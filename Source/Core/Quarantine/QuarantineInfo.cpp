#include "Source/Core/Quarantine/QuarantineInfo.h"

#include <cstring>
#include <new>

#include "Source/Core/Identifiers/Crc32.h"
#include "Source/Core/Memory/Pool.h"

namespace {

constexpr std::uint32_t kInfoTag = PoolTag("QVqi");
constexpr char16_t kMetadataSuffix[] = u"_quarantine.qvq";

void AppendHexByte(char16_t*& out, std::uint8_t byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  *out++ = static_cast<char16_t>(kDigits[byte >> 4]);
  *out++ = static_cast<char16_t>(kDigits[byte & 0xF]);
}

std::size_t AlignUp(std::size_t value) { return (value + 7) & ~static_cast<std::size_t>(7); }

QUARANTINE_INFO* Allocate(std::size_t dataPathChars, std::size_t pathChars, std::uint32_t attributeLength) {
  // The data path goes on with the four characters ".qvq" of the metadata path and a terminator.
  const std::size_t dataBytes = AlignUp((dataPathChars + 4 + 1) * sizeof(char16_t));
  const std::size_t pathBytes = AlignUp((pathChars + 1) * sizeof(char16_t));
  if ((dataPathChars + 4) * sizeof(char16_t) > UNICODE_STRING_MAX_BYTES ||
      pathChars * sizeof(char16_t) > kQuarantineMaxPathBytes) {
    return nullptr;
  }
  auto* block = static_cast<std::uint8_t*>(
      AllocatePool(PagedPool, AlignUp(sizeof(QUARANTINE_INFO)) + dataBytes + pathBytes + attributeLength, kInfoTag));
  if (block == nullptr) return nullptr;
  auto* info = new (block) QUARANTINE_INFO{};
  InitializeListHead(&info->Links);
  info->Hash = {kQuarantineHashLength, info->HashBytes};
  auto* data = reinterpret_cast<char16_t*>(block + AlignUp(sizeof(QUARANTINE_INFO)));
  auto* path = reinterpret_cast<char16_t*>(reinterpret_cast<std::uint8_t*>(data) + dataBytes);
  info->DataFilePath = {static_cast<std::uint16_t>(dataPathChars * 2), static_cast<std::uint16_t>(dataBytes), data};
  info->OriginalPath = {static_cast<std::uint16_t>(pathChars * 2), static_cast<std::uint16_t>(pathBytes), path};
  info->AttributeLength = attributeLength;
  info->Attributes = attributeLength == 0 ? nullptr : reinterpret_cast<std::uint8_t*>(path) + pathBytes;
  return info;
}

}  // namespace

void BuildQuarantineMetadataFileName(const std::uint8_t* hash, const UNICODE_STRING* path,
                                     char16_t name[kQuarantineMetadataNameChars]) {
  char16_t* out = name;
  for (std::uint32_t i = 0; i < kQuarantineHashLength; ++i) AppendHexByte(out, hash[i]);
  *out++ = u'_';
  const std::uint32_t crc = Crc32(0, path->Buffer, path->Length);
  for (int i = 0; i < 4; ++i) AppendHexByte(out, static_cast<std::uint8_t>(crc >> (8 * i)));
  std::memcpy(out, kMetadataSuffix, (sizeof kMetadataSuffix) - sizeof(char16_t));
}

QUARANTINE_INFO* BuildQuarantineInfoWithDataPath(const char16_t* dataPath, std::size_t dataPathChars,
                                                 const char16_t* path, std::size_t pathChars, const std::uint8_t* hash,
                                                 std::uint32_t attributeLength, const std::uint8_t* attributes) {
  QUARANTINE_INFO* info = Allocate(dataPathChars, pathChars, attributeLength);
  if (info == nullptr) return nullptr;
  std::memcpy(info->DataFilePath.Buffer, dataPath, dataPathChars * sizeof(char16_t));
  std::memcpy(info->DataFilePath.Buffer + dataPathChars, u".qvq", 5 * sizeof(char16_t));
  if (pathChars != 0) std::memcpy(info->OriginalPath.Buffer, path, pathChars * sizeof(char16_t));
  info->OriginalPath.Buffer[pathChars] = u'\0';
  std::memcpy(info->HashBytes, hash, kQuarantineHashLength);
  if (attributeLength != 0) std::memcpy(info->Attributes, attributes, attributeLength);
  return info;
}

QUARANTINE_INFO* BuildQuarantineInfo(const UNICODE_STRING* folder, const UNICODE_STRING* path,
                                     const std::uint8_t* hash, std::uint32_t attributeLength,
                                     const std::uint8_t* attributes) {
  if (folder == nullptr || path == nullptr || hash == nullptr || (path->Length & 1) != 0) return nullptr;
  char16_t name[kQuarantineMetadataNameChars];
  BuildQuarantineMetadataFileName(hash, path, name);
  const std::size_t folderChars = folder->Length / sizeof(char16_t);
  const std::size_t dataChars = folderChars + kQuarantineDataNameChars;
  QUARANTINE_INFO* info = Allocate(dataChars, path->Length / sizeof(char16_t), attributeLength);
  if (info == nullptr) return nullptr;
  std::memcpy(info->DataFilePath.Buffer, folder->Buffer, folder->Length);
  std::memcpy(info->DataFilePath.Buffer + folderChars, name, sizeof name);
  info->DataFilePath.Buffer[folderChars + kQuarantineMetadataNameChars] = u'\0';
  if (path->Length != 0) std::memcpy(info->OriginalPath.Buffer, path->Buffer, path->Length);
  info->OriginalPath.Buffer[path->Length / sizeof(char16_t)] = u'\0';
  std::memcpy(info->HashBytes, hash, kQuarantineHashLength);
  if (attributeLength != 0) std::memcpy(info->Attributes, attributes, attributeLength);
  return info;
}

UNICODE_STRING MetadataPathOf(const QUARANTINE_INFO* info) {
  UNICODE_STRING path = info->DataFilePath;
  path.Length = static_cast<std::uint16_t>(path.Length + 4 * sizeof(char16_t));
  return path;
}

void FreeQuarantineInfoList(QUARANTINE_INFO* list) {
  if (list == nullptr) return;
  LIST_ENTRY* entry = list->Links.Flink;
  while (entry != &list->Links) {
    LIST_ENTRY* next = entry->Flink;
    FreePool(entry, kInfoTag);  // Links is the record's first member
    entry = next;
  }
  FreePool(list, kInfoTag);
}

void AppendQuarantineInfo(QUARANTINE_INFO** list, QUARANTINE_INFO* record) {
  if (*list == nullptr) {
    *list = record;
    return;
  }
  InsertTailList(&(*list)->Links, &record->Links);
}

QUARANTINE_INFO* NextQuarantineInfo(const QUARANTINE_INFO* list, const QUARANTINE_INFO* record) {
  LIST_ENTRY* next = record->Links.Flink;
  return next == &list->Links ? nullptr : reinterpret_cast<QUARANTINE_INFO*>(next);
}

std::size_t CountQuarantineInfo(const QUARANTINE_INFO* list) {
  std::size_t count = 0;
  for (const QUARANTINE_INFO* r = list; r != nullptr; r = NextQuarantineInfo(list, r)) ++count;
  return count;
}
