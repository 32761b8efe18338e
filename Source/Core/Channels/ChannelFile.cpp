#include "Source/Core/Channels/ChannelFile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Component/InterfacePtr.h"
#include "Source/Core/Configuration/RelocationChain.h"
#include "Source/Core/FileType/ByteReader.h"
#include "Source/Core/Files/FileIo.h"
#include "Source/Core/Files/QvPaths.h"
#include "Source/Core/Identifiers/Hash.h"
#include "Source/Core/Memory/Pool.h"

namespace Vuvazariv {
namespace {

using Utils::Bytes::Fits;
using Utils::Bytes::Le16;
using Utils::Bytes::Le32;
using Utils::Bytes::Le64;

constexpr std::uint64_t kSlotSize = Relocation::kLinkSize;
constexpr std::uint64_t kTagListSize = 12;       // u32 count, slot to the entries
constexpr std::uint64_t kTagListEntrySize = 20;  // tag values (u16 count, slot), u16 hash length, slot
constexpr std::uint64_t kTagValuesSize = sizeof(_TAG_VALUES);
constexpr std::uint64_t kTagValueSize = sizeof(_TAG_VALUE);
constexpr std::uint64_t kHashLengthOffset = kTagValuesSize;
constexpr std::uint64_t kHashSlotOffset = kTagValuesSize + 2;
static_assert(kHashSlotOffset + kSlotSize == kTagListEntrySize);

// The address a relocated slot holds.
const std::uint8_t* SlotAddress(const std::uint8_t* at) {
  const std::uint8_t* address = nullptr;
  std::memcpy(&address, at, sizeof address);
  return address;
}

// Bounds of the structures a relocated tag file's slots lead to. `links` holds the offset of every link
// of the chain, in ascending order: a slot that is not one still holds raw file bytes and must be null.
class TagFileBounds {
 public:
  TagFileBounds(const std::uint8_t* bytes, std::uint64_t size, const std::vector<std::uint32_t>& links)
      : bytes_(bytes), size_(size), links_(links) {}

  // The target of the slot at `at` when `length` bytes from it lie inside the file; *isNull for a null
  // slot (no target, nothing checked).
  bool Slot(std::uint64_t at, std::uint64_t length, bool* isNull, std::uint64_t* target) const {
    *isNull = true;
    if (!Fits(at, kSlotSize, size_)) return false;
    if (!std::binary_search(links_.begin(), links_.end(), at)) return Le64(bytes_ + at) == 0;
    if (SlotAddress(bytes_ + at) == nullptr) return true;
    *isNull = false;
    return Relocation::RelocatedTarget(bytes_, size_, at, target) && Fits(*target, length, size_);
  }

  bool List(std::uint64_t slot) const {
    bool isNull = true;
    std::uint64_t list = 0;
    if (!Slot(slot, kTagListSize, &isNull, &list)) return false;
    if (isNull) return true;  // a missing list is skipped
    const std::uint32_t count = Le32(bytes_ + list);
    std::uint64_t entries = 0;
    if (!Slot(list + 4, std::uint64_t{count} * kTagListEntrySize, &isNull, &entries)) return false;
    if (isNull) return count == 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!Entry(entries + i * kTagListEntrySize)) return false;
    }
    return true;
  }

 private:
  bool Entry(std::uint64_t entry) const {
    bool isNull = true;
    const std::uint16_t tagCount = Le16(bytes_ + entry);
    std::uint64_t items = 0;
    if (!Slot(entry + 2, tagCount * kTagValueSize, &isNull, &items)) return false;
    if (isNull && tagCount != 0) return false;
    for (std::uint64_t i = 0; !isNull && i < tagCount; ++i) {
      const std::uint64_t item = items + i * kTagValueSize;
      bool valueIsNull = true;
      std::uint64_t value = 0;
      // A null value is left to the tag set, which refuses it.
      if (!Slot(item + 4, Le16(bytes_ + item + 2), &valueIsNull, &value)) return false;
    }
    const std::uint16_t hashLength = Le16(bytes_ + entry + kHashLengthOffset);
    std::uint64_t hash = 0;
    if (!Slot(entry + kHashSlotOffset, hashLength, &isNull, &hash)) return false;
    return !isNull || hashLength == 0;
  }

  const std::uint8_t* bytes_;
  std::uint64_t size_;
  const std::vector<std::uint32_t>& links_;
};

std::uint32_t DecimalDigits(const char16_t* text, std::uint32_t count, bool* ok) {
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (text[i] < u'0' || text[i] > u'9') *ok = false;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - u'0');
  }
  return value;
}

NTSTATUS Sha256Matches(void* context, const std::uint8_t* bytes, std::uint64_t size,
                       std::span<const std::uint8_t, kSha256Size> expected) {
  InterfacePtr<Crypto::IHashAlgorithm2> hash;
  NTSTATUS status =
      Com::CreateClassInstance(context, ClassIds::kHash, Crypto::IHashAlgorithm2::kInterfaceId, hash.Receive());
  if (!NT_SUCCESS(status)) return status;
  if (!NT_SUCCESS(status = hash->Initialize(QvHashAlgorithmSha256))) return status;
  const _SIZED_BUFFER input{static_cast<std::uint32_t>(size), const_cast<std::uint8_t*>(bytes)};
  _SIZED_BUFFER* calculated = nullptr;
  status = hash->CalculateHash(&input, &calculated);
  const ScopedSizedBuffer digest(calculated);
  if (!NT_SUCCESS(status)) return status;
  const bool same = digest.Get() != nullptr && digest.Get()->Length == kSha256Size &&
                    std::memcmp(digest.Get()->Buffer, expected.data(), kSha256Size) == 0;
  return same ? STATUS_SUCCESS : STATUS_QV_HASH_MISMATCH;
}

// Reads at most `size` bytes; *count is what was read.
NTSTATUS ReadWhole(int descriptor, std::uint8_t* buffer, std::uint64_t size, std::uint64_t* count) {
  *count = 0;
  while (*count < size) {
    std::size_t read = 0;
    const NTSTATUS status = QvReadFile(descriptor, buffer + *count, size - *count, &read);
    if (!NT_SUCCESS(status)) return status;
    if (read == 0) break;
    *count += read;
  }
  return STATUS_SUCCESS;
}

}  // namespace

bool ParseChannelFileName(const UNICODE_STRING* name, ChannelFileName* out) {
  if (name == nullptr || name->Buffer == nullptr || name->Length != kChannelFileNameChars * sizeof(char16_t)) {
    return false;
  }
  const char16_t* t = name->Buffer;
  if (t[0] != u'C' || t[1] != u'-' || t[10] != u'-' || t[19] != u'-' || t[28] != u'.' || t[29] != u's' ||
      t[30] != u'y' || t[31] != u's') {
    return false;
  }
  bool ok = true;
  ChannelFileName parsed{DecimalDigits(t + 2, 8, &ok), DecimalDigits(t + 11, 8, &ok), DecimalDigits(t + 20, 8, &ok)};
  if (!ok) return false;
  if (out != nullptr) *out = parsed;
  return true;
}

std::uint32_t ChannelFile::Channel() const { return Header()->ChannelId; }
std::uint32_t ChannelFile::Start() const { return Header()->StartVersion; }
std::uint32_t ChannelFile::End() const { return Header()->EndVersion; }
bool ChannelFile::IsTagFile() const { return Header()->FileType == kTagChannelFileType; }

NTSTATUS ValidateChannelFile(std::uint8_t* bytes, std::uint64_t size) {
  if (bytes == nullptr || size < kChannelFileMinimumSize || size > kChannelFileMaximumSize) {
    return STATUS_INVALID_PARAMETER;
  }
  _CHANNEL_DATA_FILE_HEADER header;
  std::memcpy(&header, bytes, sizeof header);
  if (header.Magic != kChannelFileMagic || header.EndVersion < header.StartVersion) return STATUS_UNSUCCESSFUL;
  if (header.FileType != kTagChannelFileType) return STATUS_SUCCESS;
  if (size < kTagChannelFileMinimumSize) return STATUS_UNSUCCESSFUL;
  std::vector<std::uint32_t> links;
  const NTSTATUS status = Relocation::RelocateChain(bytes, size, kAddListSlot, &links);
  if (!NT_SUCCESS(status)) return status;
  const TagFileBounds bounds(bytes, size, links);
  return bounds.List(kAddListSlot) && bounds.List(kRemoveListSlot) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS ReadChannelFile(void* configurationContext, const UNICODE_STRING* name,
                         std::span<const std::uint8_t, kSha256Size> expectedSha256, ChannelFile* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = ChannelFile();
  // Only a plain channel file name in the base directory: nothing else can be named through an event.
  if (!ParseChannelFileName(name, nullptr)) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING* path = GetQvAbsolutePath(nullptr, name);
  if (path == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  int descriptor = -1;
  NTSTATUS status = QvOpenFile(path, QV_FILE_ACCESS_READ, 0, &descriptor);
  FreePool(path);
  if (!NT_SUCCESS(status)) return status;

  std::uint64_t size = 0;
  std::uint64_t read = 0;
  std::unique_ptr<std::uint8_t[]> bytes;
  status = QvGetFileSize(descriptor, &size);
  if (NT_SUCCESS(status) && (size < kChannelFileMinimumSize || size > kChannelFileMaximumSize)) {
    status = STATUS_INVALID_PARAMETER;
  }
  if (NT_SUCCESS(status)) {
    bytes.reset(new (std::nothrow) std::uint8_t[size]);
    status = bytes == nullptr ? STATUS_INSUFFICIENT_RESOURCES : ReadWhole(descriptor, bytes.get(), size, &read);
  }
  (void)QvCloseFile(descriptor);
  if (!NT_SUCCESS(status)) return status;
  if (read < kChannelFileMinimumSize) return STATUS_INVALID_PARAMETER;

  if (!NT_SUCCESS(status = Sha256Matches(configurationContext, bytes.get(), read, expectedSha256))) return status;
  if (!NT_SUCCESS(status = ValidateChannelFile(bytes.get(), read))) return status;
  *out = ChannelFile(std::move(bytes), read);
  return STATUS_SUCCESS;
}

TagListEntry TagList::Entry(std::uint32_t index) const {
  const std::uint8_t* entry = entries_ + std::uint64_t{index} * kTagListEntrySize;
  return {reinterpret_cast<const _TAG_VALUES*>(entry),
          {SlotAddress(entry + kHashSlotOffset), Le16(entry + kHashLengthOffset)}};
}

bool GetTagList(const std::uint8_t* bytes, std::uint64_t size, std::uint64_t slot, TagList* out) {
  *out = TagList();
  if (bytes == nullptr || !Fits(slot, kSlotSize, size)) return false;
  const std::uint8_t* list = SlotAddress(bytes + slot);
  if (list == nullptr) return false;
  *out = TagList(SlotAddress(list + 4), Le32(list));
  return true;
}

bool GetTagList(const ChannelFile& file, std::uint64_t slot, TagList* out) {
  return GetTagList(reinterpret_cast<const std::uint8_t*>(file.Header()), file.Size(), slot, out);
}

}  // namespace Vuvazariv
