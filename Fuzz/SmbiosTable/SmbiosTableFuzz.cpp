// The SMBIOS reader over arbitrary bytes: the first 31 bytes stand for the entry point, the rest for
// the structure table; the table is copied out through the entry point's length and its identity
// strings extracted. Every read must stay inside the bytes given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Source/Core/HardwareInfo/Smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace HardwareInfo;
  const std::size_t split = size < 31 ? size : 31;
  SmbiosTables tables{{data, data + split}, {data + split, data + size}};
  const std::optional<SmbiosTables> given(std::move(tables));
  std::uint32_t length = 0;
  if (GetSmbiosTables(given, nullptr, &length) == STATUS_BUFFER_TOO_SMALL) {
    std::vector<std::uint8_t> table(length);
    if (NT_SUCCESS(GetSmbiosTables(given, table.data(), &length))) {
      if (length > table.size()) std::abort();
      table.resize(length);
      (void)ExtractSmbiosData(table);
    }
  }
  const SmbiosIdentity identity = ExtractSmbiosData({data, size});
  if (identity.biosVendor && identity.biosVendor->size() > size) std::abort();
  return 0;
}
