// Loads arbitrary Registry.bin contents into a tree, writes the tree out, loads that again and checks
// that the second writing equals the first: what the store writes it reads back unchanged.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Source/Core/Registry/RegistryFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> file(data, data + size);  // exact size: ASan sees any overread
  Registry::Tree first;
  (void)Registry::ParseRegistryBytes(first, file.data(), file.size());
  std::vector<std::uint8_t> written;
  if (!NT_SUCCESS(Registry::SerializeRegistry(first, &written))) std::abort();

  Registry::Tree second;
  if (Registry::ParseRegistryBytes(second, written.data(), written.size()) != STATUS_SUCCESS) std::abort();
  std::vector<std::uint8_t> rewritten;
  if (!NT_SUCCESS(Registry::SerializeRegistry(second, &rewritten))) std::abort();
  if (rewritten != written) std::abort();
  return 0;
}
