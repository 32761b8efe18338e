// Signature record bytes (beside any file, written by anyone) through the record decoder; a record that
// decodes must encode back to the same bytes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Platform/CodeSigning/SignatureRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto record = Platform::CodeSigning::DecodeRecord(bytes);
  if (!record) return 0;
  const auto encoded = Platform::CodeSigning::EncodeRecord(*record);
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), bytes.begin())) std::abort();
  return 0;
}
