// The manifest validators over arbitrary bytes: whatever a valid version 2 image names lies within it,
// and every version 1 manifest that validates converts into a valid version 2 image 10 bytes longer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "Source/Engine/Update/ManifestFormat.h"

namespace {

using namespace Actors::Update;

// Reads every field of every record of a validated version 2 image.
void Walk(std::span<const std::uint8_t> image) {
  ManifestView view(image);
  unsigned sum = 0;
  for (std::size_t i = 0; i < view.RecordCount(); ++i) {
    sum += view.Flags(i) + view.CompletionEventId(i) + view.Port(i);
    for (RecordField field : {kServer, kPath, kTargetName, kEncryptedSha256, kPlaintextSha256, kSymmetricKey,
                              kInitializationVector, kFurtherBlob}) {
      auto blob = view.Blob(i, field);
      if (!blob.empty() && (blob.data() < image.data() || blob.data() + blob.size() > image.data() + image.size())) {
        std::abort();
      }
      for (std::uint8_t byte : blob) sum += byte;
    }
  }
  volatile unsigned sink = sum;
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (NT_SUCCESS(ValidateManifestV2(input))) Walk(input);
  if (NT_SUCCESS(ValidateManifestV1(input))) {
    std::vector<std::uint8_t> v2;
    const NTSTATUS status = ConvertManifestV1ToV2(input, &v2);
    if (NT_SUCCESS(status)) {
      if (v2.size() != size + 10 || !NT_SUCCESS(ValidateManifestV2(v2))) std::abort();
      Walk(v2);
    } else if (status != STATUS_INTEGER_OVERFLOW) {
      std::abort();
    }
  }
  return 0;
}
