// Validates arbitrary classifier blobs whose pointer slots hold offsets into the blob, then walks every
// entry of an accepted blob as the classifier does: hash bytes and tag values must lie inside the input.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Source/Core/FileType/ClassifierBlob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> blob(data, data + size);  // exact size: ASan sees any overread
  const std::uint8_t* bytes = blob.empty() ? nullptr : blob.data();
  if (!NT_SUCCESS(Classification::ClassifierBlob::Validate(bytes, blob.size(), 0))) return 0;

  const Classification::ClassifierBlob view(bytes, 0);
  std::vector<std::uint64_t> tags;
  std::uint64_t sum = 0;
  for (std::uint32_t i = 0; i < view.Count(); ++i) {
    const auto entry = view.Entry(i);
    if (entry.hash.empty() || entry.hash.data() < bytes || entry.hash.data() + entry.hash.size() > bytes + size) {
      std::abort();
    }
    for (std::uint8_t b : entry.hash) sum += b;
    if (NT_SUCCESS(view.DecodeTags(entry, &tags))) {
      for (std::uint64_t t : tags) sum += t;
    }
  }
  volatile std::uint64_t sink = sum;
  (void)sink;
  return 0;
}
