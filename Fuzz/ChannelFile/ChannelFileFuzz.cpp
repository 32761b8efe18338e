// Validates arbitrary channel files, then walks both tag lists of an accepted tag file as the channel
// processor and the tag set do: every entry, every tag item with its value, and every module hash must
// lie inside the input.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Source/Core/Channels/ChannelFile.h"

namespace {

void Inside(const std::uint8_t* bytes, std::size_t size, const void* at, std::uint64_t length) {
  const auto* p = static_cast<const std::uint8_t*>(at);
  if (length == 0) return;
  if (p < bytes || p > bytes + size || length > static_cast<std::uint64_t>(bytes + size - p)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exact size on the heap: ASan sees any overread.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  std::uint8_t* bytes = copy.get();
  if (!NT_SUCCESS(Vuvazariv::ValidateChannelFile(bytes, size))) return 0;

  _CHANNEL_DATA_FILE_HEADER header;
  std::memcpy(&header, bytes, sizeof header);
  if (header.FileType != Vuvazariv::kTagChannelFileType) return 0;  // a generic file is not looked into
  std::uint64_t sum = 0;
  for (std::uint64_t slot : {Vuvazariv::kAddListSlot, Vuvazariv::kRemoveListSlot}) {
    Vuvazariv::TagList list;
    if (!Vuvazariv::GetTagList(bytes, size, slot, &list)) continue;
    for (std::uint32_t i = 0; i < list.Count(); ++i) {
      const Vuvazariv::TagListEntry entry = list.Entry(i);
      Inside(bytes, size, entry.tagValues, sizeof(_TAG_VALUES));
      Inside(bytes, size, entry.hash.data(), entry.hash.size());
      for (std::uint8_t b : entry.hash) sum += b;
      const _TAG_VALUES values = *entry.tagValues;
      Inside(bytes, size, values.Values, std::uint64_t{values.Count} * sizeof(_TAG_VALUE));
      for (std::uint16_t t = 0; t < values.Count; ++t) {
        const _TAG_VALUE item = values.Values[t];
        if (item.Value == nullptr) continue;
        Inside(bytes, size, item.Value, item.Length);
        for (std::uint16_t b = 0; b < item.Length; ++b) sum += static_cast<const std::uint8_t*>(item.Value)[b];
      }
    }
  }
  volatile std::uint64_t keep = sum;
  (void)keep;
  return 0;
}
