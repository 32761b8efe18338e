#pragma once
// Channel files: content updates that bring a numbered channel from one version to another. A file is a
// 20-byte header and a body. A tag channel file (type 1) carries a relocation chain from offset 20 whose
// first two slots point to the add list and the remove list of module tags; every other type is a
// generic file handed unchanged to the channel's consumers.
//
// Everything reached through a tag file's slots is checked against the file before it is used: a slot
// must be a link of the chain (or null), and each count or length it goes with must keep the data it
// describes inside the file.

#include <cstdint>
#include <memory>
#include <span>

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Tags/Tag.h"

#pragma pack(push, 1)
struct _CHANNEL_DATA_FILE_HEADER {
  std::uint32_t Magic;
  std::uint16_t Reserved;  // carried, not interpreted
  std::uint32_t ChannelId;
  std::uint16_t FileType;
  std::uint32_t StartVersion;  // 0: a base file
  std::uint32_t EndVersion;    // at least StartVersion
};
#pragma pack(pop)
static_assert(sizeof(_CHANNEL_DATA_FILE_HEADER) == 20);
using CHANNEL_DATA_FILE_HEADER = _CHANNEL_DATA_FILE_HEADER;

namespace Vuvazariv {

inline constexpr std::uint32_t kChannelFileMagic = 0xAAAAAAAA;
inline constexpr std::uint16_t kTagChannelFileType = 1;
inline constexpr std::uint64_t kChannelFileMinimumSize = sizeof(_CHANNEL_DATA_FILE_HEADER);
inline constexpr std::uint64_t kChannelFileMaximumSize = 0x500000;
// Header and the two list slots.
inline constexpr std::uint64_t kTagChannelFileMinimumSize = 36;
inline constexpr std::uint64_t kAddListSlot = 20;
inline constexpr std::uint64_t kRemoveListSlot = 28;
inline constexpr std::uint32_t kSha256Size = 32;

// Characters of a channel file name: "C-" and three eight-digit decimal numbers separated by hyphens,
// then ".sys".
inline constexpr std::uint32_t kChannelFileNameChars = 32;

// A counted string over its own storage of `Capacity` bytes, for the fixed-size names of channel files
// and channel records.
template <std::uint16_t Capacity>
class FixedName {
 public:
  // The empty string, ready to be written into.
  UNICODE_STRING* Reset() {
    string_ = {0, Capacity, text_};
    return &string_;
  }
  const UNICODE_STRING* Get() const { return &string_; }

 private:
  char16_t text_[Capacity / sizeof(char16_t)] = {};
  UNICODE_STRING string_{0, Capacity, text_};
};

// A channel file name and its terminator.
using ChannelFileNameText = FixedName<66>;

struct ChannelFileName {
  std::uint32_t channel;
  std::uint32_t start;
  std::uint32_t end;
};

// Parses a name of exactly the form C-dddddddd-dddddddd-dddddddd.sys; false for anything else (another
// length, case, character, a path separator, ...).
bool ParseChannelFileName(const UNICODE_STRING* name, ChannelFileName* out);

// A channel file read into memory; the buffer is owned and freed with the object. For a tag file the
// slots have been rewritten into addresses inside the buffer.
class ChannelFile {
 public:
  ChannelFile() = default;
  ChannelFile(std::unique_ptr<std::uint8_t[]> bytes, std::uint64_t size) : bytes_(std::move(bytes)), size_(size) {}

  bool Empty() const { return bytes_ == nullptr; }
  _CHANNEL_DATA_FILE_HEADER* Header() const { return reinterpret_cast<_CHANNEL_DATA_FILE_HEADER*>(bytes_.get()); }
  std::uint64_t Size() const { return size_; }
  std::uint32_t Channel() const;
  std::uint32_t Start() const;
  std::uint32_t End() const;
  bool IsTagFile() const;

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::uint64_t size_ = 0;
};

// Checks a channel file's bytes in place: STATUS_INVALID_PARAMETER below 20 or above 0x500000 bytes;
// STATUS_UNSUCCESSFUL for a wrong magic, an end version below the start version, a tag file under 36
// bytes, a broken chain, or a tag list, tag values or module hash that does not lie inside the file.
// A tag file's slots are rewritten into addresses (the bytes are changed even on failure).
NTSTATUS ValidateChannelFile(std::uint8_t* bytes, std::uint64_t size);

// Reads `name` from the base directory and checks it: STATUS_INVALID_PARAMETER for a name not of the
// channel file form, a size outside 20 .. 0x500000 or a short read; STATUS_QV_HASH_MISMATCH when its
// SHA-256 is not `expectedSha256`; then ValidateChannelFile. The open's status when the file cannot be
// opened. The file is closed in every case. `configurationContext` selects the hash class.
NTSTATUS ReadChannelFile(void* configurationContext, const UNICODE_STRING* name,
                         std::span<const std::uint8_t, kSha256Size> expectedSha256, ChannelFile* out);

// One entry of a validated tag list: the tag values record (read in place by the tag set) and the
// module hash.
struct TagListEntry {
  const _TAG_VALUES* tagValues;
  std::span<const std::uint8_t> hash;
};

// A validated tag list, viewed in place.
class TagList {
 public:
  TagList() = default;
  TagList(const std::uint8_t* entries, std::uint32_t count) : entries_(entries), count_(count) {}
  std::uint32_t Count() const { return count_; }
  TagListEntry Entry(std::uint32_t index) const;

 private:
  const std::uint8_t* entries_ = nullptr;
  std::uint32_t count_ = 0;
};

// The add list (slot 20) or remove list (slot 28) of a tag file that ValidateChannelFile accepted; false
// when the file has no such list.
bool GetTagList(const ChannelFile& file, std::uint64_t slot, TagList* out);
bool GetTagList(const std::uint8_t* bytes, std::uint64_t size, std::uint64_t slot, TagList* out);

}  // namespace Vuvazariv
