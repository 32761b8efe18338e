// Loads the two tag attributes of a storage record from fuzzed bytes into a tag set that already holds
// tags, then checks what a successful load must give: tags in strict enumeration order, a count that
// matches, the earlier tags kept, and a write-back that reads back to an equal set. A refused load must
// leave the set as it was.
//
// Input: byte 0 flags (bit 0: claim one byte more data than the bitmap buffer holds), bytes 1-2 the
// bitmap attribute's length (little-endian, cut to what remains), then the bitmap bytes, then the array
// attribute's bytes.

#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Storage/StorageManager.h"
#include "Source/Core/Tags/TagRecord.h"
#include "Source/Core/Tags/TagSet.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Releaser {
  void operator()(IComponent* p) const { p->Release(); }
};
using SetPtr = std::unique_ptr<Tags::ITagSet, Releaser>;
using CollectionPtr = std::unique_ptr<Tags::ITagCollection, Releaser>;

SetPtr NewSet() {
  Tags::ITagSet* raw = nullptr;
  Check(Tags::CreateTagSet(nullptr, &raw) == STATUS_SUCCESS);
  return SetPtr(raw);
}

std::vector<std::uint64_t> TagsOf(Tags::ITagSet* set) {
  Tags::ITagCollection* raw = nullptr;
  Check(set->ProduceTagCollection(1, &raw) == STATUS_SUCCESS);
  CollectionPtr collection(raw);
  std::vector<std::uint64_t> tags;
  std::uint8_t context[8];
  std::uint32_t length = 8;
  _QV_TAG tag{};
  NTSTATUS status = collection->GetFirstTag(0, context, &length, &tag);
  while (status == STATUS_SUCCESS) {
    tags.push_back(tag.Value);
    status = collection->GetNextTag(context, &length, &tag);
  }
  Check(status == STATUS_NO_MORE_ENTRIES);
  std::uint32_t count = 0;
  Check(collection->GetTagCount(&count) == STATUS_SUCCESS && count == tags.size());
  return tags;
}

// Strictly ascending by class and number: one tag per key, whichever part holds it.
void CheckOrder(const std::vector<std::uint64_t>& tags) {
  for (std::size_t i = 1; i < tags.size(); ++i) Check(Tags::TagOrderKey(tags[i - 1]) < Tags::TagOrderKey(tags[i]));
}

constexpr std::uint64_t kEarlier[] = {3, 511, 512, 0x0000000100000005ull, 0x0001000000000007ull};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  std::size_t bitmapLength = data[1] | (std::size_t{data[2]} << 8);
  data += 3;
  size -= 3;
  if (bitmapLength > size) bitmapLength = size;
  // Exactly sized copies, so that a read past an attribute is caught.
  std::vector<std::uint8_t> bitmap(data, data + bitmapLength);
  std::vector<std::uint8_t> array(data + bitmapLength, data + size);

  const GUID key = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const _STM_FIELD_DEFINITION fields[3] = {{Tags::GUID_BITMAP_0, 3, 64}, {key, 1, 16}, {Tags::GUID_LONG_TAGS, 3, 0}};
  const _STM_RECORD_DEFINITION definition{3, fields};
  _STM_DATA_DESCRIPTOR in[3] = {};
  in[0] = {bitmap.data(), static_cast<std::uint32_t>(bitmap.size()), static_cast<std::uint32_t>(bitmap.size()), 0};
  if ((flags & 1) != 0) in[0].DataLength += 1;
  in[2] = {array.data(), static_cast<std::uint32_t>(array.size()), static_cast<std::uint32_t>(array.size()), 0};
  const _STM_RECORD_DESCRIPTOR inDescriptor{3, in};

  SetPtr set = NewSet();
  std::vector<_QV_TAG> earlier;
  for (std::uint64_t v : kEarlier) earlier.push_back({v});
  const _QV_TAG* pointers[] = {&earlier[0], &earlier[1], &earlier[2], &earlier[3], &earlier[4]};
  Check(set->PopulateByArray(pointers, 5) == STATUS_SUCCESS);
  const std::vector<std::uint64_t> before = TagsOf(set.get());

  const NTSTATUS status = set->PopulateByRecordDescriptor(&definition, &inDescriptor);
  const std::vector<std::uint64_t> after = TagsOf(set.get());
  CheckOrder(after);
  if (!NT_SUCCESS(status)) {
    Check(after == before);
    return 0;
  }
  for (std::uint64_t v : kEarlier) {
    const _QV_TAG t{v};
    Tags::ITagCollection* raw = nullptr;
    Check(set->ProduceTagCollection(1, &raw) == STATUS_SUCCESS);
    CollectionPtr collection(raw);
    Check(collection->TagExists(&t) == 1);
  }

  // Write back into a descriptor that owns its buffers and read into a fresh set: the same tags. The
  // write replaces the 8-byte block of the array field when the array needs more.
  std::unique_ptr<_STM_RECORD_DESCRIPTOR, decltype(&StorageManager::FreeRecordDescriptor)> out(
      StorageManager::AllocateRecordDescriptor(3), &StorageManager::FreeRecordDescriptor);
  Check(out != nullptr);
  out->Fields[2].Buffer = AllocatePool(PagedPool, 8);
  Check(out->Fields[2].Buffer != nullptr);
  out->Fields[2].BufferLength = 8;
  Check(set->WriteToRecordDescriptor(&definition, out.get()) == STATUS_SUCCESS);
  for (std::uint32_t i : {0u, 2u}) Check(out->Fields[i].BufferLength == out->Fields[i].DataLength);
  SetPtr reread = NewSet();
  Check(reread->PopulateByRecordDescriptor(&definition, out.get()) == STATUS_SUCCESS);
  std::uint8_t equal = 0;
  Check(reread->IsEqual(set.get(), &equal) == STATUS_SUCCESS && equal == 1);
  return 0;
}
