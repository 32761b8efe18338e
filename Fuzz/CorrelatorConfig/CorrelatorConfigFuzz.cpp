// Validates fuzzed correlator configuration blobs whose references are offsets from the blob's start.
// The blob lies in a buffer of exactly its size, so any read past it is caught. A blob that passes
// must keep the validator's promises to the engine: every specification's lookups resolve, every
// parent chain ends, and every cell that a reachable state and an input can name is inside the
// matrix.

#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/ConfigValidator.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using namespace Correlators;
using namespace Correlators::Layout;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckSpecification(const ConfigImage& image, const std::uint8_t* spec) {
  const std::uint16_t lookupCount = LoadU16(spec + kSpecLookupCount);
  const std::uint8_t* lookups = image.Resolve(spec + kSpecLookups, lookupCount, kLookupSize);
  Check(lookups != nullptr);
  for (std::uint16_t i = 0; i < lookupCount; ++i) {
    std::uint16_t at = i;
    for (std::uint32_t steps = 0; at != kNone; ++steps) {
      Check(steps <= lookupCount && at < lookupCount);
      at = LoadU16(lookups + std::size_t{at} * kLookupSize + kLookupParent);
    }
  }
  const std::uint16_t cellCount = LoadU16(spec + kSpecCellCount);
  const std::uint16_t inputs = LoadU16(spec + kSpecInputsPerState);
  const std::uint8_t* cells = image.Resolve(spec + kSpecMatrix, cellCount, kCellSize);
  Check(cells != nullptr);
  for (std::uint16_t c = 0; c < cellCount; ++c) {
    const std::uint32_t next = LoadU16(cells + std::size_t{c} * kCellSize + kCellNextState);
    Check(inputs == 0 || next * inputs + (inputs - 1u) < cellCount);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto buffer = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
  if (size != 0) std::copy(data, data + size, buffer.get());
  const ConfigImage image(buffer.get(), size, ConfigImage::References::Offsets);
  if (ValidateCorrelatorConfig(image) != 0) return 0;
  const std::uint16_t specCount = LoadU16(buffer.get() + kConfigSpecCount);
  const std::uint8_t* specs = image.Resolve(buffer.get() + kConfigSpecs, specCount, kSpecSize);
  Check(specs != nullptr);
  for (std::uint16_t s = 0; s < specCount; ++s) CheckSpecification(image, specs + std::size_t{s} * kSpecSize);
  return 0;
}
