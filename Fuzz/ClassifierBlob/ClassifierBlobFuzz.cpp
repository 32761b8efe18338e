// Validates arbitrary classifier blobs whose pointer slots hold offsets into the blob, then walks every
// entry of an accepted blob as the classifier and its tag set do: hash bytes, tag items and tag values
// must all lie inside the input.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Source/Core/FileType/ClassifierBlob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> blob(data, data + size);  // exact size: ASan sees any overread
  const std::uint8_t* bytes = blob.empty() ? nullptr : blob.data();
  if (!NT_SUCCESS(Classification::ClassifierBlob::Validate(bytes, blob.size(), 0))) return 0;

  // Walk what a tag set would read: every tag item and every value it points to.
  const Classification::ClassifierBlob view(bytes, 0);
  std::uint64_t sum = 0;
  auto le = [&](std::uint64_t offset, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t{blob.at(offset + i)} << (8 * i);
    return v;
  };
  for (std::uint32_t i = 0; i < view.Count(); ++i) {
    const auto entry = view.Entry(i);
    if (entry.hash.empty() || entry.hash.data() < bytes || entry.hash.data() + entry.hash.size() > bytes + size) {
      std::abort();
    }
    for (std::uint8_t b : entry.hash) sum += b;
    const std::uint64_t record = static_cast<std::uint64_t>(entry.tagValues - bytes);
    const std::uint64_t count = le(record, 2);
    const std::uint64_t items = le(record + 2, 8);
    for (std::uint64_t t = 0; t < count; ++t) {
      const std::uint64_t length = le(items + 12 * t + 2, 2);
      const std::uint64_t value = le(items + 12 * t + 4, 8);
      for (std::uint64_t b = 0; b < length; ++b) sum += blob.at(value + b);  // at() aborts outside the blob
    }
  }
  volatile std::uint64_t keep = sum;
  (void)keep;
  return 0;
}
