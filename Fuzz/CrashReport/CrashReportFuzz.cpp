// Report text (written by the system, or damaged) through every walk of the crash-report parser:
// the panic walk in both forms, the process-crash walk and both build-number readers. A product
// panic must give a checksum or one of the parser's errors, never anything else.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CoreUtils/QVMCrashParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool product = false;
  auto panic = QVMCrashParser::backtraceChecksumForKernelPanicText(text, &product);
  if (panic.has_value() != product) std::abort();
  bool crashProduct = false;
  auto crash = QVMCrashParser::backtraceChecksumForProcessCrashText(text, &crashProduct);
  if (!crash || !crashProduct) std::abort();
  (void)QVMCrashParser::sensorBuildNumberForText(text, true);
  (void)QVMCrashParser::sensorBuildNumberForText(text, false);
  return 0;
}
