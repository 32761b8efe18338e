// Configuration blobs from outside: validation and relocation, then every record reader, whether the
// blob validated or not (readers must stay inside the blob either way), and the communication settings
// built from each record.

#include <cstdint>
#include <cstring>
#include <memory>

#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Tests/Source/Core/Configuration/ReadEveryRecord.h"

using namespace ConfigurationManager;
using ZeroSupport::ReadEveryRecord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exactly sized copy, so AddressSanitizer sees any read or write past the end.
  auto blob = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(blob.get(), data, size);
  const NTSTATUS status = ValidateAndFixUpConfig(blob.get(), size);
  ConfigReader reader(blob.get(), size);
  ReadEveryRecord(reader);
  if (NT_SUCCESS(status)) {
    ConfigurationManager::RootRecord root;
    if (NT_SUCCESS(reader.ReadRoot(&root))) {
      for (std::uint32_t i = 0; i < root.routedTypeCount; ++i) (void)RouteNestingDepth(reader, root, i);
    }
  }
  // The copying load runs the same validation on a block of its own.
  LoadedConfig loaded;
  if (NT_SUCCESS(loaded.Load({data, size}))) ReadEveryRecord(loaded.Reader());
  return 0;
}
