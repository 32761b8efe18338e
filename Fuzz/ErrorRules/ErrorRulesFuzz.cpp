// The error manager's rules blob: validation, then the rule look-up over whatever passed, for
// statuses of every severity. A blob that passes must have exactly the size its count gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Source/Core/Error/ErrorRules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private copy, so that a read past the input is caught at its true end.
  std::vector<std::uint8_t> blob(data, data + size);
  const std::uint8_t* bytes = blob.empty() ? nullptr : blob.data();
  const NTSTATUS status = Error::ValidateErrorRules(bytes, blob.size());
  if (!NT_SUCCESS(status)) {
    if (status != STATUS_INVALID_PARAMETER) std::abort();
    // A refused blob matches nothing.
    if (bytes != nullptr && Error::FindErrorRuleFlags(bytes, blob.size(), 0, QvStatus(0xC0000001)) != 0) std::abort();
    return 0;
  }
  std::uint32_t count = 0;
  std::memcpy(&count, bytes + 4, 4);
  if (count > Error::kMaxErrorRules || blob.size() != 8 + 16ull * count) std::abort();
  const std::uint32_t statuses[] = {0, 0x40000000, 0x80000005, 0xC0000001, 0x60120001};
  for (std::uint32_t s : statuses) {
    for (std::uint32_t facility : {0u, 1u, 0xFFFFFFFFu}) {
      (void)Error::FindErrorRuleFlags(bytes, blob.size(), facility, QvStatus(s));
    }
  }
  return 0;
}
